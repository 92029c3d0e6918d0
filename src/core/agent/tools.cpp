/*
 * Implements the agent's tools and the rules that limit them. run_tool counts each call against
 * the run's tool budget, refuses an exact repeat, and dispatches by name. Each tool reads its
 * arguments leniently and answers either with an OJson result or with {"error": text}, which the
 * model sees as a refusal. The tools share state through RunContext: search_releases stores each
 * kept release in ctx.results under an id "r1", "r2", and so on, which grab_release and
 * propose_release then look up. The search, grab, GB and proposal counters live on ctx and grow
 * only when the action goes through. clean_text and match_text normalise every outside string
 * before it reaches the model or the plan checks.
 */
#include "core/agent/tools.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/base/text.h"
#include "core/downloads/downloads.h"
#include "core/downloads/grab.h"
#include "core/kernel/activity.h"
#include "core/search/fanout.h"
#include "core/search/parse.h"
#include "core/search/prowlarr.h"
#include "core/tv/follows.h"
#include "core/tv/tvmaze.h"

namespace veltrin {

namespace {

// Decimal gigabytes: sizes in bytes are divided by 1e9, so 2,500,000,000 bytes reads as 2.5 GB.
constexpr double kGb = 1e9;

OJson refuse(std::string text) {
    return OJson{{"error", std::move(text)}};
}

// Rounds to one decimal place. Example: 2.36 → 23.6 → 24 → 2.4.
double round1(double v) {
    return std::round(v * 10.0) / 10.0;
}

// A NaN or infinite value becomes null, which keeps a value no JSON number can hold out of the
// answer.
OJson gb_json(double gb) {
    return std::isfinite(gb) ? OJson(round1(gb)) : OJson(nullptr);
}

// Lenient argument reads: a missing key, null or another type is absent.
const Json* arg(const Json& args, const char* key) {
    if (!args.is_object()) return nullptr;
    auto it = args.find(key);
    return it == args.end() || it->is_null() ? nullptr : &*it;
}

std::optional<std::string> arg_text(const Json& args, const char* key) {
    const Json* v = arg(args, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

// A text with something left after trimming.
std::optional<std::string> arg_non_blank(const Json& args, const char* key) {
    auto v = arg_text(args, key);
    if (!v || trim(*v).empty()) return std::nullopt;
    return v;
}

// Only integer JSON numbers count, so 3.0 is absent. An unsigned value above the int64 maximum is
// clamped to that maximum instead of wrapping to a negative number.
std::optional<std::int64_t> arg_int(const Json& args, const char* key) {
    const Json* v = arg(args, key);
    if (!v || !v->is_number_integer()) return std::nullopt;
    if (v->is_number_unsigned()) {
        auto u = v->get<std::uint64_t>();
        return static_cast<std::int64_t>(
            std::min<std::uint64_t>(u, std::numeric_limits<std::int64_t>::max()));
    }
    return v->get<std::int64_t>();
}

// Accepts integers as well, so max_size_gb may be given as 4 or as 4.5.
std::optional<double> arg_number(const Json& args, const char* key) {
    const Json* v = arg(args, key);
    if (!v || !v->is_number()) return std::nullopt;
    return v->get<double>();
}

std::optional<bool> arg_bool(const Json& args, const char* key) {
    const Json* v = arg(args, key);
    if (!v || !v->is_boolean()) return std::nullopt;
    return v->get<bool>();
}

// Collapses whitespace runs of `text` (already free of controls) into single spaces, none at the
// ends, keeping at most n characters.
std::string collapse(std::string_view text, std::size_t n) {
    // Leading whitespace is dropped because a pending space is set only once something has been
    // written. A space is written only before the next visible character, so trailing runs never
    // appear. Example: "  a   b " with n = 3 gives "a b".
    std::string out;
    out.reserve(std::min(text.size(), n * 4));
    std::size_t pos = 0, chars = 0;
    bool pending_space = false;
    while (pos < text.size() && chars < n) {
        char32_t cp = unicode::next_code_point(text, pos);
        if (unicode::is_space(cp)) {
            pending_space = !out.empty();
            continue;
        }
        if (pending_space) {
            out += ' ';
            pending_space = false;
            if (++chars >= n) break;
        }
        unicode::append_utf8(out, cp);
        ++chars;
    }
    return out;
}

// C0 controls, DEL and the C1 range 0x80–0x9F.
bool is_control(char32_t cp) {
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
}

// Builds one entry of the function-calling tool list: a "function" with a JSON-schema "object" of
// parameters. "required" is omitted when no list is given.
OJson tool(const char* name, const char* description, OJson properties,
           std::optional<OJson> required) {
    OJson params = {{"type", "object"}, {"properties", std::move(properties)}};
    if (required) params["required"] = std::move(*required);
    return {{"type", "function"},
            {"function",
             {{"name", name}, {"description", description}, {"parameters", std::move(params)}}}};
}

// The shared parameters of grab_release and propose_release: an id from search_releases and a
// short reason.
OJson pick_properties() {
    return {{"result_id", {{"type", "string"}}},
            {"reason", {{"type", "string"}, {"description", "one short sentence"}}}};
}

// The source written on a ledger row. The return after the switch covers a tag value outside the
// three cases.
std::string ledger_source(const RunKind& kind) {
    switch (kind.tag) {
        case RunKind::Tag::Chat:
            return "chat";
        case RunKind::Tag::Brief:
            return "brief";
        case RunKind::Tag::Medic:
            return "medic";
    }
    return "chat";
}

std::optional<std::int64_t> brief_id_of(const RunContext& ctx) {
    if (ctx.kind.is_brief()) return ctx.kind.brief_id;
    return std::nullopt;
}

// ---- the tools ----

OJson search_releases(AppState& app, RunContext& ctx, const Json& args) {
    if (ctx.searches >= ctx.search_budget)
        return refuse("search budget exhausted — judge what you already found or conclude");
    ++ctx.searches;
    auto raw_query = arg_non_blank(args, "query");
    if (!raw_query) return refuse("query is required");
    std::string query = clean_text(*raw_query, 80);
    SearchKind kind = search_kind_from(arg_text(args, "kind").value_or("all"));
    double max_size_gb = arg_number(args, "max_size_gb").value_or(0.0);
    // min_seeders is at least 1. A release whose seeder count is unknown is never dropped by it.
    std::int64_t min_seeders = std::max<std::int64_t>(arg_int(args, "min_seeders").value_or(1), 1);

    const Config config = app.config();
    auto client = ProwlarrClient::create(config, app.client);
    if (!client) return refuse("search failed: " + client.error().message());
    SearchRequest req;
    req.query = query;
    req.kind = kind;
    auto outcome = aggregated_search(*client, req, app.module_state<SearchLimits>(), ctx.cancel);
    if (!outcome) return refuse("search failed: " + outcome.error().message());

    std::vector<std::pair<std::string, ResultEntry>> kept;
    for (const auto& r : outcome->releases) {
        // At most 25 releases are kept, taken in the order aggregated_search returns them, and
        // only those it marked relevant.
        if (kept.size() >= 25) break;
        if (!r.relevant) continue;
        const auto& rel = r.release;
        if (rel.seeders && *rel.seeders < min_seeders) continue;
        // A size filter keeps only the releases it can vouch for.
        if (max_size_gb > 0 &&
            (!size_known(rel.size) || static_cast<double>(rel.size) > max_size_gb * kGb))
            continue;
        // A release that the brief's plan would block is not offered at all, so the model cannot
        // pick it and then be refused.
        if (ctx.plan && check_plan(*ctx.plan, rel.title, rel.size, rel.seeders)) continue;
        ResultEntry e;
        e.title = clean_text(rel.title, 140);
        e.full_title = rel.title;
        e.content_key = content_key_of(rel.title);
        e.indexer = rel.indexer;
        e.resolution = r.parsed.resolution;
        e.source = r.parsed.source;
        e.codec = r.parsed.codec;
        e.magnet_url = rel.magnetUrl;
        e.download_url = rel.downloadUrl;
        e.info_hash = rel.infoHash;
        e.seeders = rel.seeders;
        e.size = rel.size;
        e.season_pack = r.parsed.seasonPack;
        // The counter lives on ctx, so ids keep rising across searches in one run and an older id
        // never names a different release.
        kept.emplace_back(fmt::format("r{}", ++ctx.next_result), std::move(e));
    }
    std::vector<bool> have(kept.size(), false);
    // What qBittorrent holds counts as had, whoever sent it; without qBittorrent, the ledger.
    std::optional<HeldTorrents> held;
    // qBittorrent is asked only when at least one release was kept.
    if (!kept.empty()) held = held_torrents(app);
    app.with_db([&](Db& db) {
        for (std::size_t i = 0; i < kept.size(); ++i) {
            const auto& e = kept[i].second;
            auto n = already_have(db, held, e.content_key, e.info_hash, e.full_title);
            // An already_have that fails leaves the flag false here. grab_release repeats the
            // check and refuses on that failure.
            have[i] = n && *n;
        }
    });
    OJson results = OJson::array();
    for (std::size_t i = 0; i < kept.size(); ++i) {
        auto& [id, e] = kept[i];
        auto text_or_null = [](const std::optional<std::string>& v) {
            return v ? OJson(clean_text(*v, 140)) : OJson(nullptr);
        };
        results.push_back(
            {{"id", id},
             {"title", e.title},
             {"sizeGb",
              size_known(e.size) ? gb_json(static_cast<double>(e.size) / kGb) : OJson(nullptr)},
             {"seeders", or_null(e.seeders)},
             {"indexer", text_or_null(e.indexer)},
             {"resolution", or_null(e.resolution)},
             {"source", or_null(e.source)},
             {"codec", or_null(e.codec)},
             {"seasonPack", e.season_pack},
             {"alreadyHave", static_cast<bool>(have[i])}});
        // Ids are unique within the run, so insert_or_assign only adds.
        ctx.results.insert_or_assign(id, std::move(e));
    }
    return {{"query", query},
            {"results", std::move(results)},
            {"searchesRemaining", ctx.search_budget - ctx.searches}};
}

// The free space qBittorrent reports for its save folder's file system, when it reports one
// before the run's token stops the question.
std::optional<std::int64_t> reported_free_space(AppState& app, const Config& config,
                                                const CancelToken& cancel) {
    // The request is bounded by the run's token, so a slow qBittorrent cannot hold the grab past
    // the deadline. Any failure or missing field means "not reported".
    auto data = qbit_client(app, config).bounded_by(cancel).main_data();
    if (!data || !data->is_object()) return std::nullopt;
    auto state = data->find("server_state");
    if (state == data->end() || !state->is_object()) return std::nullopt;
    auto free = state->find("free_space_on_disk");
    if (free == state->end() || !free->is_number_integer()) return std::nullopt;
    // An unsigned count above the int64 maximum is clamped. A negative one is treated as not
    // reported.
    if (free->is_number_unsigned())
        return static_cast<std::int64_t>(std::min<std::uint64_t>(
            free->get<std::uint64_t>(), std::numeric_limits<std::int64_t>::max()));
    auto v = free->get<std::int64_t>();
    if (v < 0) return std::nullopt;
    return v;
}

// The GB a brief grabbed after `since`. Each row adds what it holds and none takes away: a size
// that is not known (0, or a negative one an older version stored) adds nothing. A ledger that
// cannot be read is an error, never an empty day.
Result<double> gb_grabbed_since(Db& db, std::int64_t brief_id, std::int64_t since) {
    // TOTAL yields 0.0 when no row matches, so a brief with no grabs in the window adds 0 GB
    // instead of NULL.
    auto st = TRY(db.prepare(
        "SELECT TOTAL(CASE WHEN size > 0 THEN size ELSE 0 END) FROM grab_ledger WHERE brief_id = "
        "?1 AND ts > ?2"));
    st.bind(1, brief_id).bind(2, since);
    if (!TRY(st.step())) return 0.0;
    return st.col_double(0) / kGb;
}

Result<double> daily_gb_cap(Db& db, std::int64_t brief_id) {
    auto st = TRY(db.prepare("SELECT max_gb_per_day FROM briefs WHERE id = ?1"));
    st.bind(1, brief_id);
    // A brief with no row gets 30 GB a day.
    if (!TRY(st.step())) return 30.0;
    return st.col_double(0);
}

// Checks run from the cheapest to the costliest: run permission, the id, the grab count, the size
// rules and the run's GB budget, then the plan, then the ledger and the daily cap in the database,
// and free disk space last. Only then is the release sent. The counters change only after the send
// succeeds.
OJson grab_release(AppState& app, RunContext& ctx, const Json& args) {
    if (!ctx.may_grab) return refuse("this run is propose-only — use propose_release instead");
    auto id = arg_text(args, "result_id");
    if (!id) return refuse("result_id is required");
    auto found = ctx.results.find(*id);
    if (found == ctx.results.end())
        return refuse(
            fmt::format("unknown result_id {} — ids come from search_releases in this run",
                        clean_text(*id, 40)));
    // A copy, so the entry stays valid for the whole grab, whatever happens to ctx.results.
    const ResultEntry entry = found->second;
    if (ctx.grabs >= ctx.grab_budget) return refuse("grab budget exhausted for this run");
    const bool known = size_known(entry.size);
    if (!known && ctx.gb_capped()) return refuse(kUnknownSizeRefusal);
    // An unknown size counts as 0 GB. That is allowed only when gb_capped() is false, that is, for
    // a run with no GB limit of any kind.
    const double item = known ? static_cast<double>(entry.size) / kGb : 0.0;
    // Written as a negation so that a NaN sum refuses as well. Example: a 50 GB budget with 45
    // used refuses a 6 GB item (51 > 50).
    if (!(ctx.gb_used + item <= ctx.gb_budget))
        return refuse(
            fmt::format("would exceed this run's {:.0f} GB budget ({:.1f} used, item is {:.1f})",
                        ctx.gb_budget, ctx.gb_used, item));
    if (ctx.plan)
        if (auto why = check_plan(*ctx.plan, entry.title, entry.size, entry.seeders))
            return refuse("blocked by the brief's plan: " + *why);

    const std::int64_t now = app.now();
    const auto held = held_torrents(app);
    std::optional<std::string> refusal = app.with_db([&](Db& db) -> std::optional<std::string> {
        auto n = already_have(db, held, entry.content_key, entry.info_hash, entry.full_title);
        // A ledger that cannot be read does not let a grab through.
        if (!n) return n.error().message();
        if (*n) return "already grabbed this content (possibly a different release of it)";
        if (!ctx.kind.is_brief()) return std::nullopt;
        auto daily = daily_gb_cap(db, ctx.kind.brief_id);
        if (!daily) return daily.error().message();
        // A rolling window: grabs recorded with ts after now − 86400 count toward the daily cap,
        // which uses the same NaN-refusing comparison as the run budget.
        auto used = gb_grabbed_since(db, ctx.kind.brief_id, now - 86400);
        if (!used) return used.error().message();
        if (!(*used + item <= *daily))
            return fmt::format("brief's {:.0f} GB daily budget exhausted", *daily);
        return std::nullopt;
    });
    if (refusal) return refuse(*refusal);

    const Config config = app.config();
    // A disk whose free space is not reported does not block the grab. Example: 8 GB free against
    // a 10 GB floor refuses.
    if (auto free = reported_free_space(app, config, ctx.cancel);
        free && static_cast<double>(*free) < config.agentMinFreeDiskGb * kGb)
        return refuse(
            fmt::format("refusing: download disk has only {:.0f} GB free (floor is {:.0f} GB)",
                        static_cast<double>(*free) / kGb, config.agentMinFreeDiskGb));

    std::string reason = clean_text(arg_text(args, "reason").value_or(""), 200);
    // Not sent once the run's deadline has passed; once sent, counted and recorded below even
    // when the deadline passes while qBittorrent answers.
    GrabRequest req{entry.title, entry.magnet_url, entry.download_url, std::nullopt, ctx.cancel};
    // The ledger and ctx.grabbed_titles use the full release title, falling back to the cleaned
    // one when the full title is empty.
    const std::string& full_name = entry.full_title.empty() ? entry.title : entry.full_title;
    LedgerEntry ledger;
    ledger.source = ledger_source(ctx.kind);
    ledger.content_key = entry.content_key;
    ledger.brief_id = brief_id_of(ctx);
    ledger.title = full_name;
    ledger.info_hash = entry.info_hash;
    ledger.size = entry.size;
    ledger.indexer = entry.indexer;
    // The activity entry is written with the ledger row, in one transaction.
    auto sent = grab_recorded(app, req, std::move(ledger), [&](Db& db) -> Status {
        append_activity(db, app.now(), "agent", std::nullopt,
                        fmt::format("[{}] grabbed {} · {} · {}", ctx.kind.label(), entry.title,
                                    format_size(entry.size), reason));
        return {};
    });
    // A failed send leaves the grab, GB and title counters unchanged, so the budget is not spent.
    if (!sent) return refuse("grab failed: " + sent.error().message());

    ++ctx.grabs;
    ctx.gb_used += item;
    ctx.grabbed_titles.push_back(full_name);
    return {
        {"ok", true}, {"grabbed", entry.title}, {"grabsRemaining", ctx.grab_budget - ctx.grabs}};
}

// The stored record keeps the raw size and the magnet/download URLs, which the grab needs when the
// proposal is approved later.
OJson proposal_record(const ResultEntry& e) {
    return {{"title", e.title},
            {"fullTitle", e.full_title},
            {"size", e.size},
            {"seeders", or_null(e.seeders)},
            {"indexer", or_null(e.indexer)},
            {"resolution", or_null(e.resolution)},
            {"source", or_null(e.source)},
            {"codec", or_null(e.codec)},
            {"magnetUrl", or_null(e.magnet_url)},
            {"downloadUrl", or_null(e.download_url)},
            {"infoHash", or_null(e.info_hash)}};
}

OJson propose_release(AppState& app, RunContext& ctx, const Json& args) {
    auto id = arg_text(args, "result_id");
    if (!id) return refuse("result_id is required");
    auto found = ctx.results.find(*id);
    if (found == ctx.results.end())
        return refuse(fmt::format("unknown result_id {}", clean_text(*id, 40)));
    const ResultEntry& entry = found->second;
    // Unlike grab_release, there is no GB budget here, only the proposal count, the unknown-size
    // rule and the plan.
    if (ctx.proposals >= kProposalCap) return refuse("proposal budget exhausted — conclude");
    // A proposal is a grab the user approves later: it meets the same size rule.
    if (!size_known(entry.size) && ctx.gb_capped()) return refuse(kUnknownSizeRefusal);
    if (ctx.plan)
        if (auto why = check_plan(*ctx.plan, entry.title, entry.size, entry.seeders))
            return refuse("does not satisfy the brief's plan: " + *why);
    std::string reason = clean_text(arg_text(args, "reason").value_or(""), 200);
    std::string record = compact(proposal_record(entry));
    const std::int64_t now = app.now();
    const auto held = held_torrents(app);
    auto refusal = app.with_db([&](Db& db) -> std::optional<std::string> {
        auto n = already_have(db, held, entry.content_key, entry.info_hash, entry.full_title);
        if (!n) return n.error().message();
        if (*n) return "already grabbed this content — no proposal needed";
        // One pending proposal per content key. A repeat refreshes last_seen, reason and record,
        // and a new row is inserted only when no pending one was changed.
        bool updated = false;
        if (auto st =
                db.prepare("UPDATE proposals SET last_seen = ?1, reason = ?2, result_json = ?3 "
                           "WHERE content_key = ?4 AND status = 'pending'")) {
            st->bind(1, now).bind(2, reason).bind(3, record).bind(4, entry.content_key);
            updated = st->run() && db.changes() > 0;
        }
        if (!updated)
            if (auto st = db.prepare(
                    "INSERT INTO proposals (brief_id, content_key, result_json, reason, status, "
                    "first_seen, last_seen) VALUES (?1, ?2, ?3, ?4, 'pending', ?5, ?5)")) {
                st->bind(1, brief_id_of(ctx))
                    .bind(2, entry.content_key)
                    .bind(3, record)
                    .bind(4, reason)
                    .bind(5, now);
                (void)st->run();
            }
        return std::nullopt;
    });
    if (refusal) return refuse(*refusal);
    ++ctx.proposals;
    return {{"ok", true}, {"proposed", entry.title}};
}

// Lists at most the first 20 torrents, in the order qBittorrent returns them.
OJson get_downloads(AppState& app) {
    auto torrents = qbit_client(app, app.config()).list_torrents(std::nullopt);
    if (!torrents) return refuse("qBittorrent unreachable: " + torrents.error().message());
    OJson out = OJson::array();
    for (std::size_t i = 0; i < torrents->size() && i < 20; ++i) {
        const auto& t = (*torrents)[i];
        // Progress from 0–1 becomes a whole percentage, e.g. 0.456 → 46. Speeds and sizes are
        // divided by 1e6 and 1e9 and rounded to one decimal.
        out.push_back({{"name", clean_text(t.name, 120)},
                       {"progressPct", std::llround(t.progress * 100.0)},
                       {"state", clean_text(t.state, 40)},
                       {"sizeGb", gb_json(static_cast<double>(t.size) / kGb)},
                       {"dlSpeedMbps", gb_json(static_cast<double>(t.dlspeed) / 1e6)},
                       {"seeds", t.num_seeds}});
    }
    return out;
}

OJson get_activity(AppState& app, const Json& args) {
    // The limit defaults to 15 and is held to 1–30, so a request for 0 gives 1 entry and a request
    // for 500 gives 30.
    int limit =
        static_cast<int>(std::clamp<std::int64_t>(arg_int(args, "limit").value_or(15), 1, 30));
    auto entries = app.with_db([&](Db& db) { return list_activity(db, limit); });
    if (!entries) return refuse(entries.error().message());
    OJson out = OJson::array();
    for (const auto& e : *entries)
        out.push_back({{"kind", e.kind}, {"message", clean_text(e.message, 200)}});
    return out;
}

// Memory belongs to a brief, so other runs are refused. Both key and value must be non-blank and
// are cleaned to their limits.
OJson remember(AppState& app, RunContext& ctx, const Json& args) {
    if (!ctx.kind.is_brief()) return refuse("memory is only available to brief runs");
    auto key = arg_non_blank(args, "key");
    auto value = arg_non_blank(args, "value");
    if (!key || !value) return refuse("key and value are required");
    std::string k = clean_text(*key, kMemoryKeyChars), v = clean_text(*value, kMemoryValueChars);
    const std::int64_t now = app.now();
    int forgotten = 0;
    // Upserts by (brief_id, key). It then keeps only the kBriefMemoriesKept newest keys, with
    // rowid breaking ties between equal timestamps, and counts the rows the delete removed.
    app.with_db([&](Db& db) {
        if (auto st = db.prepare(
                "INSERT INTO brief_memory (brief_id, key, value, ts) VALUES (?1, ?2, ?3, ?4) "
                "ON CONFLICT(brief_id, key) DO UPDATE SET value = excluded.value, ts = "
                "excluded.ts")) {
            st->bind(1, ctx.kind.brief_id).bind(2, k).bind(3, v).bind(4, now);
            (void)st->run();
        }
        if (auto st = db.prepare("DELETE FROM brief_memory WHERE brief_id = ?1 AND key NOT IN "
                                 "(SELECT key FROM brief_memory WHERE brief_id = ?1 "
                                 "ORDER BY ts DESC, rowid DESC LIMIT ?2)")) {
            st->bind(1, ctx.kind.brief_id).bind(2, kBriefMemoriesKept);
            if (st->run()) forgotten = sqlite3_changes(db.raw());
        }
    });
    OJson answer = {{"ok", true}};
    if (forgotten > 0)
        answer["note"] = fmt::format("memory is full: the {} oldest entr{} dropped", forgotten,
                                     forgotten == 1 ? "y was" : "ies were");
    return answer;
}

OJson search_shows_tvmaze(AppState& app, RunContext& ctx, const Json& args) {
    auto query = arg_non_blank(args, "query");
    if (!query) return refuse("query is required");
    TvmazeClient tvmaze(app.client, tvmaze_base_url(), ctx.cancel);
    auto shows = tvmaze.search_shows(clean_text(*query, 100));
    if (!shows) return refuse("tvmaze search failed: " + shows.error().message());
    OJson out = OJson::array();
    // At most 8 shows. The year is the first four characters of the premiere date, or null when
    // there is none.
    for (std::size_t i = 0; i < shows->size() && i < 8; ++i) {
        const auto& s = (*shows)[i];
        auto network = s.network_name();
        out.push_back({{"tvmazeId", s.id},
                       {"name", clean_text(s.name, 120)},
                       {"status", clean_text(s.status, 40)},
                       {"year", s.premiered ? OJson(clean_text(s.premiered->substr(0, 4), 4))
                                            : OJson(nullptr)},
                       {"network", network ? OJson(clean_text(*network, 80)) : OJson(nullptr)}});
    }
    return out;
}

OJson estimate_follow(AppState& app, RunContext& ctx, const Json& args) {
    auto id = arg_int(args, "tvmaze_id");
    if (!id) return refuse("tvmaze_id is required");
    // backfill defaults to true when omitted or not a boolean.
    bool backfill = arg_bool(args, "backfill").value_or(true);
    TvmazeClient tvmaze(app.client, tvmaze_base_url(), ctx.cancel);
    auto show = tvmaze.fetch_show(*id);
    if (!show) return refuse("tvmaze lookup failed: " + show.error().message());
    auto episodes = static_cast<std::int64_t>(show->episodes().size());
    // The estimate assumes 1.5 GB per episode: 7 episodes give 10.5, rounded to 11. Without
    // backfill it is 0.
    return {{"name", clean_text(show->name, 120)},
            {"status", clean_text(show->status, 40)},
            {"episodes", episodes},
            {"estimatedGb", backfill ? std::llround(static_cast<double>(episodes) * 1.5) : 0},
            {"note",
             "following requires the user to confirm in the app — tell them the estimate and let "
             "them decide"}};
}

OJson list_follows(AppState& app) {
    auto shows = app.with_db([](Db& db) { return list_shows(db); });
    if (!shows) return refuse(shows.error().message());
    OJson out = OJson::array();
    for (const auto& s : *shows)
        out.push_back({{"tvmazeId", s.tvmazeId},
                       {"name", clean_text(s.name, 120)},
                       {"status", clean_text(s.status, 40)},
                       {"downloaded", s.downloaded},
                       {"total", s.total},
                       {"wanted", s.wanted}});
    return out;
}

}  // namespace

// True when the run has a finite GB budget, is a brief, or has a plan with a size cap. Under any
// of these, a release of unknown size is refused.
bool RunContext::gb_capped() const {
    return gb_budget != std::numeric_limits<double>::infinity() || kind.is_brief() ||
           (plan && plan->maxSizeGb > 0);
}

std::string RunKind::label() const {
    switch (tag) {
        case Tag::Chat:
            return "chat";
        case Tag::Brief:
            return "brief: " + brief_name;
        case Tag::Medic:
            return "medic";
    }
    return "chat";
}

// Each control character becomes a space before collapsing, so "a\tb\n" with any n ≥ 3 gives "a
// b".
std::string clean_text(std::string_view text, std::size_t n) {
    std::string spaced;
    spaced.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        char32_t cp = unicode::next_code_point(text, pos);
        unicode::append_utf8(spaced, is_control(cp) ? U' ' : cp);
    }
    return collapse(spaced, n);
}

// Keeps lowercased letters and digits and single spaces, and drops other characters outright.
// Example: "Show.Name S01" → "showname s01". The plan's include and exclude terms are matched
// against this form.
std::string match_text(std::string_view text) {
    std::string kept;
    kept.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        char32_t cp = unicode::next_code_point(text, pos);
        if (unicode::is_alphanumeric(cp))
            unicode::append_lower(kept, cp);
        else if (unicode::is_space(cp))
            kept += ' ';
    }
    return collapse(kept, std::string::npos);
}

// The rules are checked in a fixed order, and the first one that fails gives the reason. A title
// whose resolution cannot be parsed, or a release with unknown seeders, passes those rules.
std::optional<std::string> check_plan(const HuntPlan& plan, std::string_view title,
                                      std::int64_t size, std::optional<std::int32_t> seeders) {
    const std::string text = match_text(title);
    for (const auto& term : plan.include)
        if (text.find(term) == std::string::npos)
            return fmt::format("missing required term \"{}\"", term);
    for (const auto& term : plan.exclude)
        if (text.find(term) != std::string::npos)
            return fmt::format("contains excluded term \"{}\"", term);
    if (!plan.resolutions.empty()) {
        auto parsed = parse_release(title);
        if (parsed.resolution && std::find(plan.resolutions.begin(), plan.resolutions.end(),
                                           *parsed.resolution) == plan.resolutions.end())
            return fmt::format("{} not in allowed resolutions", *parsed.resolution);
    }
    // With a size cap, an unknown size fails the plan. Without one, size is not looked at.
    if (plan.maxSizeGb > 0 && !size_known(size)) return std::string(kUnknownSizeRefusal);
    // The cap shown in the message is limited to kMaxReleaseSize, so a huge maxSizeGb still
    // formats as a size within that bound.
    if (plan.maxSizeGb > 0 && static_cast<double>(size) > plan.maxSizeGb * kGb)
        return fmt::format("{} exceeds the {} cap", format_size(size),
                           format_size(static_cast<std::int64_t>(std::min(
                               plan.maxSizeGb * kGb, static_cast<double>(kMaxReleaseSize)))));
    if (seeders && plan.minSeeders > 0 && *seeders < plan.minSeeders)
        return fmt::format("only {} seeders (minimum {})", *seeders, plan.minSeeders);
    return std::nullopt;
}

OJson tool_list(const RunKind& kind, bool may_grab) {
    OJson list = OJson::array();
    list.push_back(tool(
        "search_releases",
        "Search all torrent indexers. Returns up to 25 ranked releases, each with an opaque id "
        "used for grabbing/proposing. Costs one search from a limited budget.",
        {{"query", {{"type", "string"}, {"description", "scene-style search terms"}}},
         {"kind", {{"type", "string"}, {"enum", {"all", "movies", "tv"}}}},
         {"max_size_gb", {{"type", "number"}}},
         {"min_seeders", {{"type", "integer"}}}},
        OJson::array({"query"})));
    list.push_back(tool("propose_release",
                        "Propose a release for the user's approval instead of grabbing it. Use the "
                        "id from search_releases.",
                        pick_properties(), OJson::array({"result_id", "reason"})));
    list.push_back(tool("search_shows_tvmaze",
                        "Search the TVmaze TV-show database (for follows, not for releases).",
                        {{"query", {{"type", "string"}}}}, OJson::array({"query"})));
    list.push_back(tool("estimate_follow",
                        "Estimate the cost of following a show (episode count, size). Following "
                        "itself requires user confirmation in the UI.",
                        {{"tvmaze_id", {{"type", "integer"}}}, {"backfill", {{"type", "boolean"}}}},
                        OJson::array({"tvmaze_id"})));
    list.push_back(tool("list_follows", "List the shows the user follows, with progress.",
                        OJson::object(), std::nullopt));
    list.push_back(tool("get_downloads", "Current downloads with progress and state.",
                        OJson::object(), std::nullopt));
    list.push_back(tool("get_activity", "Recent app activity log entries.",
                        {{"limit", {{"type", "integer"}}}}, OJson::array()));
    // grab_release is offered only to runs that may grab, and remember only to briefs.
    // grab_release also refuses on its own, and remember always refuses outside a brief, should
    // the model call a tool it was not offered.
    if (may_grab)
        list.push_back(tool("grab_release",
                            "Send a release to the download client. Use the id from "
                            "search_releases. Subject to hard budgets; prefer the best single "
                            "candidate over grabbing many.",
                            pick_properties(), OJson::array({"result_id", "reason"})));
    if (kind.is_brief())
        list.push_back(tool("remember",
                            "Store one short fact for this brief's future runs (e.g. naming quirks "
                            "discovered). NOT for tracking grabs — that is automatic.",
                            {{"key", {{"type", "string"}}}, {"value", {{"type", "string"}}}},
                            OJson::array({"key", "value"})));
    return list;
}

OJson run_tool(AppState& app, RunContext& ctx, const std::string& name, const Json& args) {
    // Counted before the check, so refused and repeated calls use up the tool budget too.
    ++ctx.tool_calls;
    if (ctx.tool_calls > ctx.tool_budget)
        return refuse("tool budget exhausted — conclude now with what you have");
    // get_activity and get_downloads may give new data each time, so repeats of them are allowed.
    // Every other call is fingerprinted by its name and its lowercased, cleaned arguments, cut to
    // 300 characters. A repeat is refused even when the first attempt failed. Invalid UTF-8 in the
    // dump is replaced, not thrown.
    if (name != "get_activity" && name != "get_downloads") {
        std::string sig =
            fmt::format("{}:{}", name,
                        unicode::to_lower(clean_text(
                            args.dump(-1, ' ', false, Json::error_handler_t::replace), 300)));
        if (!ctx.seen_calls.insert(std::move(sig)).second)
            return refuse(
                "you already made this exact call in this run — do something different or "
                "conclude");
    }
    const Json& a = args;
    if (name == "search_releases") return search_releases(app, ctx, a);
    if (name == "grab_release") return grab_release(app, ctx, a);
    if (name == "propose_release") return propose_release(app, ctx, a);
    if (name == "get_downloads") return get_downloads(app);
    if (name == "get_activity") return get_activity(app, a);
    if (name == "remember") return remember(app, ctx, a);
    if (name == "search_shows_tvmaze") return search_shows_tvmaze(app, ctx, a);
    if (name == "estimate_follow") return estimate_follow(app, ctx, a);
    if (name == "list_follows") return list_follows(app);
    return refuse("unknown tool " + clean_text(name, 60));
}

}  // namespace veltrin
