#pragma once
// Indexer management over the Prowlarr client: the configured indexers, the catalogue of public
// torrent definitions, adding one by its definition name, switching one on or off, removing one.
#include <cstdint>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/base/json.h"
#include "core/search/prowlarr.h"

namespace veltrin {

inline constexpr std::int32_t kAppProfileId = 1;
inline constexpr std::size_t kCatalogueDescriptionChars = 90;

// One catalogue entry; to_json writes name, description, privacy, language.
struct IndexerDef {
    std::string name;
    std::string description;
    std::string privacy = "public";
    std::string language;
    bool operator==(const IndexerDef&) const = default;
};
OJson to_json(const IndexerDef& d);

// The public torrent definitions, mapped and sorted by lower-cased name (stable).
std::vector<IndexerDef> catalogue_from_definitions(const std::vector<OJson>& definitions);

// The definition to POST for a name (exact match), with enable true and appProfileId 1;
// "no definition named {}" when none matches.
Result<OJson> prepare_definition(const std::vector<OJson>& definitions, const std::string& name);

Result<std::vector<ProwlarrIndexer>> list_indexers(const ProwlarrClient& client);
Result<std::vector<IndexerDef>> indexer_defs(const ProwlarrClient& client);
// The added indexer's name as Prowlarr answers it (the given name when the answer has none).
Result<std::string> add_indexer(const ProwlarrClient& client, const std::string& name);
// Reads the record, sets its enable flag and writes the whole record back. A record that is not
// a JSON object fails before anything is written.
Status toggle_indexer(const ProwlarrClient& client, std::int32_t id, bool enable);
Status remove_indexer(const ProwlarrClient& client, std::int32_t id);

}  // namespace veltrin
