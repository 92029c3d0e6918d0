// Prowlarr's indexer list (GET /api/v1/indexer), decoded as the client does.
#include "core/net/service.h"
#include "core/search/prowlarr.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace veltrin;
    auto doc = json_answer<OJson>(fuzz::peer_answer(data, size));
    if (!doc) return 0;
    auto indexers = decoded(indexers_from_json(*doc));
    if (indexers)
        for (const auto& i : *indexers) (void)compact(to_json(i));
    return 0;
}
