// The search and indexer commands.
#include <fmt/format.h>

#include <limits>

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

void register_search_commands(CommandTable& t) {
    // Thousands of results: the answer is written straight to text.
    t.add_text("search",
               {{"query", ArgType::String},
                {"kind", ArgType::String},
                {"indexerIds", ArgType::IntegerList, true}},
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
                   auto outcome = TRY(aggregated_search(app, req));
                   return to_json_text(outcome);
               });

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
    return m;
}

}  // namespace veltrin
