#pragma once
// The application icon set, embedded in the executable (window and tray).
#include <cstddef>
#include <span>

namespace veltrin::platform::icons {

struct Png {
    int size;  // width and height in pixels
    const unsigned char* data;
    std::size_t length;
};

// Every size, smallest first.
std::span<const Png> all();

}  // namespace veltrin::platform::icons
