// One torrent's details (GET torrents/properties, torrents/trackers, torrents/files): the same
// answer read as each of the three, decoded as the client does.
#include "core/downloads/qbit.h"
#include "core/net/service.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace veltrin;
    auto doc = json_answer<Json>(fuzz::peer_answer(data, size), "the answer is not JSON");
    if (!doc) return 0;
    const Json& answer = *doc;
    const Json props = {{"save_path", "/d"}};
    const Json empty = Json::array();
    const auto id = std::string(40, 'a');
    for (auto d : {torrent_details_from_json(id, answer, empty, empty),
                   torrent_details_from_json(id, props, answer, empty),
                   torrent_details_from_json(id, props, empty, answer)})
        if (d) (void)compact(to_json(*d));
    return 0;
}
