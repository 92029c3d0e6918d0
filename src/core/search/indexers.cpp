/*
 * Reads Prowlarr indexer definitions leniently and turns them into what the program offers: a
 * catalogue of public torrent definitions sorted by name, and a chosen definition made ready to
 * add. The remaining functions wrap client calls to list, add, enable or disable, and remove
 * indexers. Adding looks the name up in a freshly fetched schema. Toggling reads the indexer's
 * stored record before writing it back.
 */
#include "core/search/indexers.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/base/text.h"

namespace veltrin {

namespace {
// Definitions are read leniently: a field of the wrong type counts as absent.
std::optional<std::string> text_of(const OJson& obj, const char* key) {
    auto v = FieldReader<OJson>(obj).opt<std::string>(key);
    return v ? std::move(*v) : std::nullopt;
}
std::string text_or(const OJson& obj, const char* key, std::string fallback) {
    return text_of(obj, key).value_or(std::move(fallback));
}
// An absent field never equals `want`, so a missing key fails the test just as a different value
// does.
bool text_is(const OJson& obj, const char* key, std::string_view want) {
    return text_of(obj, key) == want;
}
}  // namespace

OJson to_json(const IndexerDef& d) {
    OJson j = OJson::object();
    j["name"] = d.name;
    j["description"] = d.description;
    j["privacy"] = d.privacy;
    j["language"] = d.language;
    return j;
}

std::vector<IndexerDef> catalogue_from_definitions(const std::vector<OJson>& definitions) {
    struct Keyed {
        std::string key;
        IndexerDef def;
    };
    std::vector<Keyed> kept;
    for (const auto& d : definitions) {
        // A definition with no privacy or protocol field is left out, as is any that is not an
        // object.
        if (!d.is_object() || !text_is(d, "privacy", "public") ||
            !text_is(d, "protocol", "torrent"))
            continue;
        IndexerDef def;
        def.name = text_or(d, "name", "?");
        def.description = truncate_chars(text_or(d, "description", ""), kCatalogueDescriptionChars);
        def.language = text_or(d, "language", "");
        // The key is lowercased so the order ignores case; stable_sort keeps input order among
        // equal keys, so "ABC" and "abc" stay as given.
        kept.push_back({unicode::to_lower(def.name), std::move(def)});
    }
    // std::string compares bytes as unsigned char: byte order, shorter first on a common prefix.
    std::stable_sort(kept.begin(), kept.end(),
                     [](const Keyed& a, const Keyed& b) { return a.key < b.key; });
    std::vector<IndexerDef> out;
    out.reserve(kept.size());
    for (auto& k : kept) out.push_back(std::move(k.def));
    return out;
}

Result<OJson> prepare_definition(const std::vector<OJson>& definitions, const std::string& name) {
    for (const auto& d : definitions) {
        // The first definition with this exact name wins; later duplicates are never reached.
        if (!d.is_object() || !text_is(d, "name", name)) continue;
        // Copied so the schema list passed in stays unchanged.
        OJson def = d;
        def["enable"] = true;
        def["appProfileId"] = kAppProfileId;
        return def;
    }
    return fail(AppError::other(fmt::format("no definition named {}", name)));
}

Result<std::vector<ProwlarrIndexer>> list_indexers(const ProwlarrClient& client) {
    return client.list_indexers();
}

Result<std::vector<IndexerDef>> indexer_defs(const ProwlarrClient& client) {
    auto defs = TRY(client.indexer_schema());
    return catalogue_from_definitions(defs);
}

Result<std::string> add_indexer(const ProwlarrClient& client, const std::string& name) {
    auto defs = TRY(client.indexer_schema());
    auto def = TRY(prepare_definition(defs, name));
    auto answer = TRY(client.add_indexer(def));
    // Prowlarr's own name for the new indexer is preferred; the requested name is used when the
    // answer is not an object or lacks a text name.
    return answer.is_object() ? text_or(answer, "name", name) : name;
}

Status toggle_indexer(const ProwlarrClient& client, std::int32_t id, bool enable) {
    // The whole record is sent back so its other fields stay as Prowlarr stored them; only
    // `enable` changes.
    auto record = TRY(client.get_indexer(id));
    if (!record.is_object())
        return fail(AppError::other(
            fmt::format("indexer {} could not be changed: Prowlarr sent {} instead of its record",
                        id, describe_json(record))));
    record["enable"] = enable;
    return client.update_indexer(id, record);
}

Status remove_indexer(const ProwlarrClient& client, std::int32_t id) {
    return client.remove_indexer(id);
}

}  // namespace veltrin
