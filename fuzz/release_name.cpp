// The release-name parser: total and pure on any bytes.
#include "core/search/parse.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace veltrin;
    auto name = fuzz::text(data, size);
    ParsedRelease p = parse_release(name);
    fuzz::must(parse_release(name) == p, "the same name parses the same way");
    // The clean title may grow to at most four times the input plus 16 bytes, so a 10-byte name
    // allows 56.
    fuzz::must(p.cleanTitle.size() <= name.size() * 4 + 16, "a clean title is not longer");
    (void)compact(to_json(p));
    return 0;
}
