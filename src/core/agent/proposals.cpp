#include "core/agent/proposals.h"

#include <fmt/format.h>

#include "core/agent/tools.h"
#include "core/downloads/grab.h"
#include "core/kernel/activity.h"
#include "core/search/prowlarr.h"

namespace veltrin {

namespace {

AppError not_pending() {
    return AppError::other("proposal not found or already resolved");
}

struct Pending {
    std::string content_key;
    std::string result_json;
    std::optional<std::int64_t> brief_id;
};

// What approval reads of the stored record.
struct ApprovedRelease {
    std::string title = "?";
    std::string full_title = "?";
    std::optional<std::string> magnet_url, download_url, info_hash;
    std::int64_t size = 0;  // 0: unknown
};

Result<ApprovedRelease> read_record(const std::string& text) {
    auto doc = TRY(parse_json<Json>(text));
    ApprovedRelease r;
    if (!doc.is_object()) return r;
    auto text_of = [&](const char* key) -> std::optional<std::string> {
        auto it = doc.find(key);
        if (it == doc.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    r.title = text_of("title").value_or("?");
    r.full_title = text_of("fullTitle").value_or(r.title);
    if (r.full_title.empty()) r.full_title = r.title;
    r.magnet_url = text_of("magnetUrl");
    r.download_url = text_of("downloadUrl");
    r.info_hash = text_of("infoHash");
    if (auto it = doc.find("size"); it != doc.end() && it->is_number())
        r.size = size_from_number(it->get<double>());
    return r;
}

}  // namespace

OJson to_json(const Proposal& p) {
    OJson result = nullptr;
    if (auto parsed = parse_json<OJson>(p.resultJson)) result = std::move(*parsed);
    return {{"id", p.id},
            {"briefId", or_null(p.briefId)},
            {"briefName", or_null(p.briefName)},
            {"contentKey", p.contentKey},
            {"result", std::move(result)},
            {"reason", or_null(p.reason)},
            {"status", p.status},
            {"firstSeen", p.firstSeen},
            {"lastSeen", p.lastSeen}};
}

Result<std::vector<Proposal>> list_proposals(Db& db) {
    auto st = TRY(db.prepare(
        "SELECT p.id, p.brief_id, b.name, p.content_key, p.result_json, p.reason, p.status, "
        "p.first_seen, p.last_seen FROM proposals p LEFT JOIN briefs b ON b.id = p.brief_id "
        "WHERE p.status = 'pending' ORDER BY p.last_seen DESC LIMIT ?1"));
    st.bind(1, kInboxRows);
    std::vector<Proposal> out;
    while (TRY(st.step()))
        out.push_back({st.col_int(0), st.col_opt_int(1), st.col_opt_text(2), st.col_text(3),
                       st.col_text(4), st.col_opt_text(5), st.col_text(6), st.col_int(7),
                       st.col_int(8)});
    return out;
}

namespace {

// Ends an approval in `status`: "approved" when its grab is recorded, "pending" when it did not
// reach its grab and waits again. Should that write fail (for "pending": the same content was
// proposed anew meanwhile, and that fresh row stands), this one is set aside.
void close_approval(Db& db, std::int64_t id, std::string_view status) {
    auto st = db.prepare("UPDATE proposals SET status = ?2 WHERE id = ?1 AND status = 'approving'");
    if (st && st->bind(1, id).bind(2, status).run()) return;
    if (auto d = db.prepare(
            "UPDATE proposals SET status = 'dismissed' WHERE id = ?1 AND status = 'approving'"))
        (void)d->bind(1, id).run();
}

}  // namespace

void settle_approvals(AppState& app) {
    settle_ledger(app);
    auto approving = app.with_db([](Db& db) -> Result<std::vector<std::int64_t>> {
        auto st = TRY(db.prepare("SELECT id FROM proposals WHERE status = 'approving'"));
        std::vector<std::int64_t> ids;
        while (TRY(st.step())) ids.push_back(st.col_int(0));
        return ids;
    });
    if (!approving) return;
    for (auto id : *approving) {
        if (proposal_in_flight(app, id)) continue;
        app.with_db([&](Db& db) {
            // A grabbed ledger row completes the approval; a row still 'sending' waits for
            // qBittorrent; none means the approval stopped before its grab: it waits again.
            auto st = db.prepare(
                "SELECT MIN(CASE WHEN state = 'sending' THEN 0 ELSE 1 END) FROM grab_ledger "
                "WHERE proposal_id = ?1");
            if (!st || !st->bind(1, id).step()) return;
            if (!st->col_null(0) && st->col_int(0) == 0) return;
            close_approval(db, id, st->col_null(0) ? "pending" : "approved");
        });
    }
}

Result<std::string> resolve_proposal(AppState& app, std::int64_t id, bool approve) {
    settle_approvals(app);
    if (approve && !claim_proposal_flight(app, id)) return fail(not_pending());
    struct Flight {
        AppState& app;
        std::int64_t id;
        bool on;
        ~Flight() {
            if (on) end_proposal_flight(app, id);
        }
    } flight{app, id, approve};
    // Looked up and, for an approval, claimed in one hold of the lock: the claim moves the row out
    // of 'pending' before the grab, so a second approval meanwhile finds nothing to approve. An
    // approval is 'approving' until its grab is recorded; one stopped halfway is settled later.
    auto claimed = TRY(app.with_db([&](Db& db) -> Result<std::pair<Pending, ApprovedRelease>> {
        auto st = TRY(db.prepare(
            "SELECT content_key, result_json, brief_id FROM proposals WHERE id = ?1 AND status = "
            "'pending'"));
        st.bind(1, id);
        if (!TRY(st.step())) return fail(not_pending());
        Pending p{st.col_text(0), st.col_text(1), st.col_opt_int(2)};
        if (!approve) {
            auto up = TRY(db.prepare(
                "UPDATE proposals SET status = 'dismissed' WHERE id = ?1 AND status = 'pending'"));
            up.bind(1, id);
            TRY_STATUS(up.run());
            if (db.changes() == 0) return fail(not_pending());
            return std::pair{std::move(p), ApprovedRelease{}};
        }
        auto release = TRY(read_record(p.result_json));
        // Refused before the claim, so the proposal stays pending. Every proposal comes from a
        // run under a GB budget, which a release of unknown size cannot be counted against.
        auto has = [](const std::optional<std::string>& a) { return a && !a->empty(); };
        if (!has(release.magnet_url) && !has(release.download_url))
            return fail(AppError::no_download_source());
        if (!size_known(release.size)) return fail(AppError::other(kUnknownSizeRefusal));
        auto up = TRY(db.prepare(
            "UPDATE proposals SET status = 'approving' WHERE id = ?1 AND status = 'pending'"));
        up.bind(1, id);
        TRY_STATUS(up.run());
        if (db.changes() == 0) return fail(not_pending());
        return std::pair{std::move(p), std::move(release)};
    }));
    if (!approve) return std::string("dismissed");

    // Named references, not a structured binding: lambdas below use them.
    auto& pending = claimed.first;
    auto& release = claimed.second;
    // Already in qBittorrent or the ledger (grabbed meanwhile from another road): approving it
    // takes it out of the inbox without a second send.
    const auto held = held_torrents(app);
    auto had = app.with_db([&](Db& db) -> Result<bool> {
        if (!TRY(
                already_have(db, held, pending.content_key, release.info_hash, release.full_title)))
            return false;
        auto st = TRY(db.prepare(
            "UPDATE proposals SET status = 'approved' WHERE id = ?1 AND status = 'approving'"));
        TRY_STATUS(st.bind(1, id).run());
        return true;
    });
    if (had && *had) return "Already grabbed: " + release.title;
    auto wait_again = [&] { app.with_db([&](Db& db) { close_approval(db, id, "pending"); }); };
    // A ledger that cannot be read lets no grab through.
    if (!had) {
        wait_again();
        return fail(std::move(had.error()));
    }
    LedgerEntry entry;
    entry.source = "proposal";
    entry.content_key = pending.content_key;
    entry.brief_id = pending.brief_id;
    entry.title = release.full_title;
    entry.info_hash = release.info_hash;
    entry.size = release.size;
    entry.proposal_id = id;
    auto sent = grab_recorded(
        app, GrabRequest{release.title, release.magnet_url, release.download_url, std::nullopt},
        std::move(entry), [&](Db& db) -> Status {
            auto st = TRY(db.prepare(
                "UPDATE proposals SET status = 'approved' WHERE id = ?1 AND status = 'approving'"));
            TRY_STATUS(st.bind(1, id).run());
            append_activity(db, app.now(), "agent", std::nullopt,
                            "Approved proposal: " + release.title);
            return {};
        });
    if (!sent) {
        wait_again();
        return fail(std::move(sent.error()));
    }
    return "Grabbed " + release.title;
}

}  // namespace veltrin
