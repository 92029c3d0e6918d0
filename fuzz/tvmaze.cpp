// TVmaze's answers: a show with its embedded episodes (/shows/{id}?embed=episodes) and a show
// search (/search/shows), decoded as the client does.
#include "core/tv/tvmaze.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace veltrin;
    (void)decode_tvmaze_show(fuzz::text(data, size));
    (void)decode_tvmaze_search(fuzz::text(data, size));
    return 0;
}
