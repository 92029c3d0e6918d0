#pragma once
// What every fuzz target shares. A target is one file, fuzz/<name>.cpp, that defines
// LLVMFuzzerTestOneInput and feeds the bytes to one reader of outside text the way the program
// does; its seeds live in fuzz/corpus/<name>/. A decoder of a new service (TVmaze, the model) gets
// its target the same way: wrap the bytes in a peer answer and decode it as its client does.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/net/http.h"

namespace veltrin::fuzz {

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// The bytes as a service's 2xx answer, as the client receives it.
inline HttpResponse peer_answer(const std::uint8_t* data, std::size_t size) {
    HttpResponse res;
    res.status = 200;
    res.body.assign(reinterpret_cast<const char*>(data), size);
    res.url = "http://127.0.0.1/fuzz";
    return res;
}

// A property every input must keep; a broken one is a finding, like a crash.
inline void must(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "property broken: %s\n", what);
        std::abort();
    }
}

}  // namespace veltrin::fuzz
