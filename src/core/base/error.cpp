/*
 * Turns an AppError into what the user and the page see. message() words each kind from the fields
 * its factory fills, and the two service lookups back the factories in the header. error_json
 * packs the message, kind name and service name into one compact object. truncate_chars cuts a
 * text by code points rather than bytes.
 */
#include "core/base/error.h"

#include <fmt/format.h>

#include "core/base/json.h"
#include "core/base/text.h"

namespace veltrin {

std::string AppError::message() const {
    // Prowlarr and Qbit read status and body and ignore text; QbitAuth and NoDownloadSource have
    // fixed wording and read no field.
    switch (kind) {
        case Kind::Http:
            return fmt::format("network error: {}", text);
        case Kind::Io:
            return fmt::format("io error: {}", text);
        case Kind::Json:
            return fmt::format("bad json: {}", text);
        case Kind::NotConfigured:
            return fmt::format("{} is not configured yet — open Settings", text);
        case Kind::Prowlarr:
            return fmt::format("Prowlarr rejected the request ({}): {}", status, body);
        case Kind::Qbit:
            return fmt::format("qBittorrent rejected the request ({}): {}", status, body);
        case Kind::QbitAuth:
            return "qBittorrent login failed — check the username and password";
        case Kind::NoDownloadSource:
            return "this release has no usable magnet link or download URL";
        case Kind::Other:
            return text;
    }
    // Reached only when kind holds a value outside the enumerators, for example one cast from an
    // integer; the raw text is used then.
    return text;
}

// NotConfigured, like the other unlisted kinds, gives None here; not_configured sets its service
// from the text instead.
AppError::Service AppError::implied_service(Kind k) {
    switch (k) {
        case Kind::Prowlarr:
        case Kind::NoDownloadSource:  // a release from Prowlarr without a link
            return Service::Prowlarr;
        case Kind::Qbit:
        case Kind::QbitAuth:
            return Service::Qbit;
        default:
            return Service::None;
    }
}

// The match is exact and case-sensitive, so "prowlarr" or " Prowlarr" give None.
AppError::Service AppError::service_named(std::string_view name) {
    if (name == "Prowlarr") return Service::Prowlarr;
    if (name == "qBittorrent") return Service::Qbit;
    if (name == "TVmaze") return Service::Tvmaze;
    return Service::None;
}

std::string_view kind_name(AppError::Kind kind) {
    using K = AppError::Kind;
    switch (kind) {
        case K::Http:
            return "http";
        case K::Io:
            return "io";
        case K::Json:
            return "json";
        case K::NotConfigured:
            return "not-configured";
        case K::Prowlarr:
            return "prowlarr";
        case K::Qbit:
            return "qbit";
        case K::QbitAuth:
            return "qbit-auth";
        case K::NoDownloadSource:
            return "no-download-source";
        case K::Other:
            return "other";
    }
    return "other";
}

std::string_view service_name(AppError::Service service) {
    using S = AppError::Service;
    switch (service) {
        case S::Prowlarr:
            return "prowlarr";
        case S::Qbit:
            return "qbit";
        case S::Tvmaze:
            return "tvmaze";
        case S::Llm:
            return "llm";
        case S::None:
            return "";
    }
    return "";
}

std::string error_json(const AppError& e) {
    OJson j = OJson::object();
    j["error"] = e.message();
    j["kind"] = kind_name(e.kind);
    const auto service = service_name(e.service);
    // None maps to the empty name, so the page receives null rather than an empty string.
    j["service"] = service.empty() ? OJson(nullptr) : OJson(service);
    return compact(j);
}

std::string truncate_chars(const std::string& s, std::size_t max_chars) {
    std::size_t pos = 0;
    // Each step moves pos past one code point, so the loop ends after max_chars of them or at the
    // end; for "héllo" with max 2, pos ends at 3 after 'h' and the two-byte 'é'. A max of 0 gives
    // an empty string.
    for (std::size_t chars = 0; pos < s.size() && chars < max_chars; ++chars)
        unicode::next_code_point(s, pos);
    return s.substr(0, pos);
}

}  // namespace veltrin
