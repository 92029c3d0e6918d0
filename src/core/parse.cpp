/*
 * Reads a release name into a ParsedRelease and writes a ParsedRelease as a JSON object, one key
 * per field.
 */
#include "core/parse.h"

namespace veltrin {

ParsedRelease parse_release(std::string_view name) {
    ParsedRelease out;
    out.cleanTitle = std::string(name);
    return out;
}

OJson to_json(const ParsedRelease& p) {
    // An absent optional is written as null, so every key is always present.
    auto opt = [](const auto& v) -> OJson { return v ? OJson(*v) : OJson(nullptr); };
    OJson j = OJson::object();
    j["resolution"] = opt(p.resolution);
    j["source"] = opt(p.source);
    j["codec"] = opt(p.codec);
    j["audio"] = opt(p.audio);
    j["hdr"] = opt(p.hdr);
    j["group"] = opt(p.group);
    j["season"] = opt(p.season);
    j["episode"] = opt(p.episode);
    j["year"] = opt(p.year);
    j["proper"] = p.proper;
    j["seasonPack"] = p.seasonPack;
    j["cleanTitle"] = p.cleanTitle;
    return j;
}

}  // namespace veltrin
