// qBittorrent's torrent list (GET /api/v2/torrents/info), decoded as the client does.
#include "core/downloads/qbit.h"
#include "core/net/service.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace veltrin;
    auto doc = json_answer<Json>(fuzz::peer_answer(data, size), "the answer is not JSON");
    if (!doc) return 0;
    auto torrents = torrents_from_json(*doc);
    if (torrents)
        for (const auto& t : *torrents) (void)compact(to_json(t));
    return 0;
}
