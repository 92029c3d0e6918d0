// The settings reader (config.json and the argument of set_config): what it accepts is written
// back and read again as the same record.
#include "core/kernel/config.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace veltrin;
    auto read = config_from_text(fuzz::text(data, size));
    if (!read) return 0;
    auto again = config_from_text(pretty(to_json(*read)));
    fuzz::must(again.has_value(), "saved settings read again");
    fuzz::must(again && *again == *read, "saved settings read as the same record");
    return 0;
}
