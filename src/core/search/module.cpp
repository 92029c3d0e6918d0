// The search and indexer commands.
#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <limits>
#include <map>
#include <mutex>

#include "core/search/module.h"

#include "core/kernel/commands.h"
#include "core/search/fanout.h"
#include "core/search/indexers.h"

namespace veltrin {

namespace {

Result<ProwlarrClient> client_for(AppState& app) {
    const Config config = app.config();
    return ProwlarrClient::create(config, app.client);
}

bool fits_i32(std::int64_t v) {
    return v >= std::numeric_limits<std::int32_t>::min() &&
           v <= std::numeric_limits<std::int32_t>::max();
}

Result<std::int32_t> id_arg(const Args& a, const std::string& key) {
    auto v = a.i64(key);
    if (!fits_i32(v))
        return fail(a.invalid(key, fmt::format("invalid value: integer `{}`, expected i32", v)));
    return static_cast<std::int32_t>(v);
}

// The searches the page started and may stop, by the id it gave them. The page shows one search
// at a time, so starting one stops the others.
struct LiveSearches {
    std::mutex mu;
    std::map<std::string, CancelToken> running;
    // Stops that came before their search had started (the two calls race), newest last.
    std::deque<std::string> stopped_early;
};

constexpr std::size_t kStoppedEarlyKept = 32;

constexpr std::size_t kSearchIdMax = 100;

// One finished indexer (or, first, the list of those asked), for the page that started the search.
std::string progress_json(const std::string& search_id, const SearchUpdate& u) {
    OJson waiting = OJson::array();
    for (const auto& w : u.waiting) waiting.push_back(OJson{{"id", w.id}, {"name", w.name}});
    return fmt::format(R"({{"searchId":{},"waiting":{},"indexer":{},"result":{}}})",
                       compact(OJson(search_id)), compact(waiting),
                       u.finished ? compact(to_json(*u.finished)) : std::string("null"),
                       to_json_text(u.so_far));
}

Result<std::string> run_live_search(AppState& app, const SearchRequest& req,
                                    const std::string& search_id) {
    auto& live = app.module_state<LiveSearches>();
    // A child of the shutdown that only Stop or a newer search cancels.
    const CancelToken stop = app.shutdown.child_with_timeout(std::chrono::hours(24 * 365));
    {
        std::lock_guard lk(live.mu);
        for (auto& [id, token] : live.running) token.cancel();
        live.running.insert_or_assign(search_id, stop);
        auto early = std::find(live.stopped_early.begin(), live.stopped_early.end(), search_id);
        if (early != live.stopped_early.end()) {
            live.stopped_early.erase(early);
            stop.cancel();
        }
    }
    struct Forget {
        LiveSearches& live;
        const std::string& id;
        ~Forget() {
            std::lock_guard lk(live.mu);
            live.running.erase(id);
        }
    } forget{live, search_id};
    auto outcome = TRY(aggregated_search(app, req, stop, [&](const SearchUpdate& u) {
        if (!app.services.events) return;
        // The first step (no indexer finished yet) gives the page its indexer order; every later
        // one carries all the results so far.
        if (u.finished)
            app.services.events->emit_latest(kSearchProgressEvent, search_id,
                                             progress_json(search_id, u));
        else
            app.services.events->emit(kSearchProgressEvent, progress_json(search_id, u));
    }));
    return to_json_text(outcome);
}

void register_search_commands(CommandTable& t) {
    // Thousands of results: the answer is written straight to text.
    t.add_text("search",
               {{"query", ArgType::String},
                {"kind", ArgType::String},
                {"indexerIds", ArgType::IntegerList, true},
                {"searchId", ArgType::String, true}},
               [](const Args& a, AppState& app) -> Result<std::string> {
                   SearchRequest req;
                   req.query = a.str("query");
                   req.kind = search_kind_from(a.str("kind"));
                   if (a.has("indexerIds")) {
                       std::vector<std::int32_t> ids;
                       for (auto v : a.ints("indexerIds")) {
                           if (!fits_i32(v))
                               return fail(a.invalid(
                                   "indexerIds",
                                   fmt::format("invalid value: integer `{}`, expected i32", v)));
                           ids.push_back(static_cast<std::int32_t>(v));
                       }
                       req.indexer_ids = std::move(ids);
                   }
                   if (a.has("searchId")) {
                       const std::string id = a.str("searchId");
                       if (id.empty() || id.size() > kSearchIdMax)
                           return fail(a.invalid("searchId", "expected 1 to 100 characters"));
                       return run_live_search(app, req, id);
                   }
                   auto outcome = TRY(aggregated_search(app, req));
                   return to_json_text(outcome);
               });

    // Ends a running search at once: its requests in flight are cancelled and the search answers
    // what had arrived. Answers whether that search was running; a search that starts after its
    // stop (the calls crossed) stops at once.
    t.add({"stop_search",
           {{"searchId", ArgType::String}},
           [](const Args& a, AppState& app) -> Result<OJson> {
               auto& live = app.module_state<LiveSearches>();
               std::lock_guard lk(live.mu);
               const std::string id = a.str("searchId");
               auto it = live.running.find(id);
               if (it == live.running.end()) {
                   live.stopped_early.push_back(id);
                   if (live.stopped_early.size() > kStoppedEarlyKept)
                       live.stopped_early.pop_front();
                   return OJson(false);
               }
               it->second.cancel();
               return OJson(true);
           }});

    t.add({"list_indexers", {}, [](const Args&, AppState& app) -> Result<OJson> {
               auto client = TRY(client_for(app));
               auto list = TRY(list_indexers(client));
               OJson out = OJson::array();
               for (const auto& i : list) out.push_back(to_json(i));
               return out;
           }});

    t.add({"indexer_defs", {}, [](const Args&, AppState& app) -> Result<OJson> {
               auto client = TRY(client_for(app));
               auto defs = TRY(indexer_defs(client));
               OJson out = OJson::array();
               for (const auto& d : defs) out.push_back(to_json(d));
               return out;
           }});

    t.add({"add_indexer",
           {{"name", ArgType::String}},
           [](const Args& a, AppState& app) -> Result<OJson> {
               auto client = TRY(client_for(app));
               return OJson(TRY(add_indexer(client, a.str("name"))));
           }});

    t.add({"toggle_indexer",
           {{"id", ArgType::Integer}, {"enable", ArgType::Boolean}},
           [](const Args& a, AppState& app) -> Result<OJson> {
               auto id = TRY(id_arg(a, "id"));
               auto client = TRY(client_for(app));
               TRY_STATUS(toggle_indexer(client, id, a.boolean("enable")));
               return OJson(nullptr);
           }});

    t.add({"remove_indexer",
           {{"id", ArgType::Integer}},
           [](const Args& a, AppState& app) -> Result<OJson> {
               auto id = TRY(id_arg(a, "id"));
               auto client = TRY(client_for(app));
               TRY_STATUS(remove_indexer(client, id));
               return OJson(nullptr);
           }});
}

}  // namespace

Module search_module() {
    Module m;
    m.name = "search";
    m.register_commands = register_search_commands;
    m.events = {kSearchProgressEvent};
    return m;
}

}  // namespace veltrin
