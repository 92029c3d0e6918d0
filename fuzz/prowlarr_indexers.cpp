// Prowlarr's indexer list (GET /api/v1/indexer), decoded as the client does.
#include "core/net/service.h"
#include "core/search/prowlarr.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace veltrin;
    auto indexers = indexers_from_text(fuzz::text(data, size));
    if (indexers)
        for (const auto& i : *indexers) (void)compact(to_json(i));
    return 0;
}
