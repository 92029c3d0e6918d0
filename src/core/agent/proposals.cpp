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

Result<std::string> resolve_proposal(AppState& app, std::int64_t id, bool approve) {
    // Looked up and, for an approval, claimed in one hold of the lock: the claim moves the row out
    // of 'pending' before the grab, so a second approval meanwhile finds nothing to approve.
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
            "UPDATE proposals SET status = 'approved' WHERE id = ?1 AND status = 'pending'"));
        up.bind(1, id);
        TRY_STATUS(up.run());
        if (db.changes() == 0) return fail(not_pending());
        return std::pair{std::move(p), std::move(release)};
    }));
    if (!approve) return std::string("dismissed");

    // Named references, not a structured binding: lambdas below use them.
    auto& pending = claimed.first;
    auto& release = claimed.second;
    auto sent = send_release(
        GrabRequest{release.title, release.magnet_url, release.download_url, std::nullopt}, app);
    if (!sent) {
        // The grab failed: the proposal waits again. Should the same content have been proposed
        // anew meanwhile, that fresh pending row stands and this one is set aside.
        app.with_db([&](Db& db) {
            auto st = db.prepare(
                "UPDATE proposals SET status = 'pending' WHERE id = ?1 AND status = 'approved'");
            if (st && st->bind(1, id).run()) return;
            if (auto d = db.prepare("UPDATE proposals SET status = 'dismissed' WHERE id = ?1"))
                (void)d->bind(1, id).run();
        });
        return fail(std::move(sent.error()));
    }
    const std::int64_t now = app.now();
    app.with_db([&](Db& db) {
        (void)record_grab(db, now, pending.content_key, pending.brief_id, release.title,
                          release.info_hash, release.size);
        log_activity(db, now, "agent", std::nullopt, "Approved proposal: " + release.title);
    });
    return "Grabbed " + release.title;
}

}  // namespace veltrin
