// qBittorrent's transfer answer (GET /api/v2/transfer/info), decoded as the client does, and its
// Web API version text (GET /api/v2/app/webapiVersion), compared as the client compares it.
#include "core/downloads/qbit.h"
#include "core/net/service.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace veltrin;
    auto answer = fuzz::peer_answer(data, size);
    int c = compare_api_versions(answer.body, "2.11");
    fuzz::must((c < 0) == (compare_api_versions("2.11", answer.body) > 0),
               "version order is antisymmetric");
    auto doc = json_answer<Json>(answer, "the answer is not JSON");
    if (!doc) return 0;
    if (auto t = transfer_from_json(*doc)) (void)compact(to_json(*t));
    return 0;
}
