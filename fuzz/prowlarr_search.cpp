// Prowlarr's search answer (GET /api/v1/search): read straight into records as the client does,
// and through a parsed document; both readers must agree on what they accept.
#include "core/net/service.h"
#include "core/search/prowlarr.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace veltrin;
    auto streamed = releases_from_text(fuzz::text(data, size));
    if (streamed)
        for (const auto& r : streamed->releases) (void)compact(to_json(r));
    auto doc = json_answer<OJson>(fuzz::peer_answer(data, size));
    if (!doc) return 0;
    auto releases = decoded(releases_from_json(*doc));
    fuzz::must(releases.has_value() == streamed.has_value(),
               "the streaming and document readers disagree");
    if (releases && streamed)
        fuzz::must(releases->size() == streamed->releases.size(),
                   "the streaming and document readers read different counts");
    return 0;
}
