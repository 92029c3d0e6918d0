// Prowlarr's search answer (GET /api/v1/search), decoded as the client does.
#include "core/net/service.h"
#include "core/search/prowlarr.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace veltrin;
    auto doc = json_answer<OJson>(fuzz::peer_answer(data, size));
    if (!doc) return 0;
    auto releases = decoded(releases_from_json(*doc));
    if (releases)
        for (const auto& r : *releases) (void)compact(to_json(r));
    return 0;
}
