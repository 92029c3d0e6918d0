#pragma once
// The core's error type and the Result alias every fallible operation returns.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#if __has_include(<expected>)
#include <expected>
#endif
#ifndef __cpp_lib_expected
#include "core/base/expected_compat.h"
#endif

namespace veltrin {

struct AppError {
    enum class Kind {
        Http,
        Io,
        Json,
        NotConfigured,
        Prowlarr,
        Qbit,
        QbitAuth,
        NoDownloadSource,
        Other
    };

    // The outside service an error concerns.
    enum class Service { None, Prowlarr, Qbit, Tvmaze, Llm };

    Kind kind = Kind::Other;
    // Set by the kinds that name a service (Prowlarr, Qbit, QbitAuth, NoDownloadSource) and by
    // NotConfigured from its text; the clients of the services mark the errors they raise.
    Service service = Service::None;
    std::string
        text;  // Http/Io/Json: the inner message; NotConfigured: the service; Other: the text
    std::uint16_t status = 0;  // Prowlarr, Qbit
    std::string body;          // Prowlarr, Qbit

    static AppError http(std::string msg) { return make(Kind::Http, std::move(msg)); }
    static AppError io(std::string msg) { return make(Kind::Io, std::move(msg)); }
    static AppError json(std::string msg) { return make(Kind::Json, std::move(msg)); }
    static AppError not_configured(std::string service) {
        AppError e = make(Kind::NotConfigured, std::move(service));
        e.service = service_named(e.text);
        return e;
    }
    static AppError prowlarr(std::uint16_t status, std::string body) {
        return make(Kind::Prowlarr, {}, status, std::move(body));
    }
    static AppError qbit(std::uint16_t status, std::string body) {
        return make(Kind::Qbit, {}, status, std::move(body));
    }
    static AppError qbit_auth() { return make(Kind::QbitAuth); }
    static AppError no_download_source() { return make(Kind::NoDownloadSource); }
    static AppError other(std::string msg) { return make(Kind::Other, std::move(msg)); }
    static AppError database(const std::string& sqlite_message) {
        return other("database error: " + sqlite_message);
    }

    static AppError make(Kind k, std::string text = {}, std::uint16_t status = 0,
                         std::string body = {}) {
        AppError e;
        e.kind = k;
        e.text = std::move(text);
        e.status = status;
        e.body = std::move(body);
        e.service = implied_service(k);
        return e;
    }

    // What the user reads.
    std::string message() const;

    // The service a kind names, else None.
    static Service implied_service(Kind k);
    // The service whose name the text is ("Prowlarr", "qBittorrent", "TVmaze"), else None.
    static Service service_named(std::string_view name);
};

// The names the page reads: "http", "io", "json", "not-configured", "prowlarr", "qbit",
// "qbit-auth", "no-download-source", "other"; and "prowlarr", "qbit", "tvmaze", "llm" ("" for
// None).
std::string_view kind_name(AppError::Kind kind);
std::string_view service_name(AppError::Service service);

// An error as the page receives it, compact:
// {"error": message(), "kind": kind_name, "service": service_name or null}.
std::string error_json(const AppError& e);

// `e` marked as concerning `service`, unless it names a service already.
inline AppError concerning(AppError::Service service, AppError e) {
    if (e.service == AppError::Service::None) e.service = service;
    return e;
}

// The first 300 characters (not bytes) of a reply body, as error texts carry them.
std::string truncate_chars(const std::string& s, std::size_t max_chars = 300);

#ifdef __cpp_lib_expected
using std::expected;
using std::unexpected;
#else
using compat::expected;
using compat::unexpected;
#endif

template <typename T>
using Result = expected<T, AppError>;
using Status = expected<void, AppError>;

inline unexpected<AppError> fail(AppError e) {
    return unexpected<AppError>(std::move(e));
}

// The same for the error of a result, if it has one.
template <typename T>
Result<T> concerning(AppError::Service service, Result<T> r) {
    if (!r && r.error().service == AppError::Service::None) r.error().service = service;
    return r;
}

}  // namespace veltrin

// Unwraps a Result inside a function that itself returns a Result, or returns its error.
#define TRY(...)                                                          \
    ({                                                                    \
        auto&& _try_r = (__VA_ARGS__);                                    \
        if (!_try_r) return ::veltrin::fail(::std::move(_try_r).error()); \
        ::std::move(_try_r).value();                                      \
    })
// The same for a Status (Result<void>).
#define TRY_STATUS(...)                                                   \
    do {                                                                  \
        auto&& _try_s = (__VA_ARGS__);                                    \
        if (!_try_s) return ::veltrin::fail(::std::move(_try_s).error()); \
    } while (0)
