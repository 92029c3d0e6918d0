#pragma once
// Release-name parser: reads quality facts, numbering, group and a clean title from a
// scene-style release name such as "Show.Name.S01E02.1080p.WEB-DL.DDP5.1.H.264-GRP".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/json.h"

namespace veltrin {

struct ParsedRelease {
    std::optional<std::string> resolution;  // "2160p", "1080p", "720p", "576p", "480p"
    std::optional<std::string> source;      // "Remux", "BluRay", "WEB-DL", "WEBRip", "HDTV", ...
    std::optional<std::string> codec;       // "x265", "AV1", "x264", "XviD"
    std::optional<std::string> audio;       // "Atmos", "TrueHD", "DTS-HD", "DTS:X", "DTS", ...
    std::optional<std::string> hdr;         // "DV", "HDR10+", "HDR"
    std::optional<std::string> group;       // 1 to 20 ASCII letters/digits, not all digits
    std::optional<std::int32_t> season;
    std::optional<std::int32_t> episode;
    std::optional<std::int32_t> year;  // 1930 to 2030
    bool proper = false;               // PROPER, REPACK or RERIP
    bool seasonPack = false;           // a whole season (or more) rather than one episode
    std::string cleanTitle;            // the name up to its first quality or episode marker
    bool repack = false;               // REPACK or RERIP: the group's own fix (also `proper`)
    bool operator==(const ParsedRelease&) const = default;
};

// Pure and total: every input, the empty text included, yields a record.
ParsedRelease parse_release(std::string_view name);

// Keys in field order; absent values are null.
OJson to_json(const ParsedRelease& p);

}  // namespace veltrin
