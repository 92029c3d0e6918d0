/*
 * Keeps the serve access token in a file in the data folder. serve_token takes the settings lock,
 * then either returns the token the file holds or, when asked to renew or when there is no file,
 * writes a fresh one. read_token refuses a file that is not a regular file owned by this user, or
 * that holds no 32 to 128 hex digits. That refusal is returned as an error, and the file is left
 * untouched.
 */
#include "platform/headless/serve_token.h"

#include <fmt/format.h>
#ifdef _WIN32
#include <windows.h>
#include <bcrypt.h>
#else
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "core/base/files.h"
#include "core/base/log.h"
#include "core/kernel/data_folder.h"

namespace veltrin::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kTokenBytes = 32;

// 32 random bytes become 64 lowercase hex digits, well inside the 32 to 128 that read_token
// accepts back.
Result<std::string> random_token() {
    unsigned char buf[kTokenBytes];
#ifdef _WIN32
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, buf, sizeof buf, BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
        return fail(AppError::io("could not read random bytes for the access token"));
#else
    std::size_t got = 0;
    // getrandom may return fewer bytes than asked or be interrupted. The loop retries on EINTR and
    // continues from got until the buffer is full.
    while (got < sizeof buf) {
        ssize_t n = getrandom(buf + got, sizeof buf - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(AppError::io(fmt::format(
                "could not read random bytes for the access token: {}", std::strerror(errno))));
        }
        got += static_cast<std::size_t>(n);
    }
#endif
    std::string hex;
    for (unsigned char b : buf) hex += fmt::format("{:02x}", b);
    return hex;
}

AppError unusable(const fs::path& file, const std::string& why) {
    return AppError::io(
        fmt::format("the access token in {} cannot be used ({}); `veltrin serve --new-token` "
                    "replaces it",
                    file.string(), why));
}

// The token in the file; nullopt when there is no file.
Result<std::optional<std::string>> read_token(const fs::path& file) {
#ifdef _WIN32
    // The data folder under the user's profile is the user's alone.
    std::error_code ec;
    // symlink_status looks at the entry itself, so a link is refused as not a regular file rather
    // than followed. A missing file is not an error but yields nullopt.
    auto status = fs::symlink_status(file, ec);
    if (ec || status.type() == fs::file_type::not_found) {
        if (status.type() == fs::file_type::not_found) return std::optional<std::string>();
        return fail(unusable(file, ec.message()));
    }
    if (status.type() != fs::file_type::regular) return fail(unusable(file, "not a regular file"));
    auto content = read_file(file);
    if (!content) return fail(unusable(file, "it cannot be read"));
    // Keeps at most 1025 characters, as the POSIX branch stops reading past 1024.
    std::string text = content->substr(0, 1025);
#else
    // O_NOFOLLOW makes opening a symbolic link fail, and the checks below use the open descriptor,
    // so the file checked is the file read.
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT) return std::optional<std::string>();
        return fail(unusable(file, std::strerror(errno)));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail(unusable(file, "not a regular file"));
    }
    if (st.st_uid != ::geteuid()) {
        ::close(fd);
        return fail(unusable(file, "it belongs to another user"));
    }
    // Any group or other permission bit (mask 077) is dropped by setting 0600. If fchmod fails, no
    // message is given and the token is still used.
    if ((st.st_mode & 077) != 0) {
        if (::fchmod(fd, 0600) == 0)
            diag(fmt::format("serve: {} could be read by other users; it is yours alone now",
                             file.string()));
    }
    std::string text;
    char buf[256];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            auto why = std::string(std::strerror(errno));
            ::close(fd);
            return fail(unusable(file, why));
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        // Reading stops once more than 1024 bytes have come. Such a text is over 128 characters
        // and fails the check below.
        if (text.size() > 1024) break;
    }
    ::close(fd);
#endif
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    bool hex = std::all_of(text.begin(), text.end(),
                           [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
    // Trailing whitespace is already trimmed, so the 64 digits plus "\n" that serve_token writes
    // read back as the 64 digits.
    if (text.size() < 32 || text.size() > 128 || !hex)
        return fail(unusable(file, "it does not hold a token"));
    return std::optional<std::string>(std::move(text));
}

}  // namespace

fs::path serve_token_path(const fs::path& data_dir) {
    return data_dir / kServeTokenFile;
}

Result<std::string> serve_token(const fs::path& data_dir, bool renew) {
    const fs::path file = serve_token_path(data_dir);
    // Two servers starting on one data folder at once agree on one token.
    auto lock = TRY(FileLock::acquire(data_dir / kSettingsLockFile));
    // With renew the file is never read, so even an unusable file gets replaced. Otherwise a read
    // error returns here and the file stays as it is.
    if (!renew)
        if (auto kept = TRY(read_token(file))) return std::move(*kept);
    auto token = TRY(random_token());
    // Written while the lock is still held, so a second server waiting on the lock reads this
    // token instead of making its own.
    TRY_STATUS(write_file_atomic(file, token + "\n", /*user_only=*/true));
    return token;
}

}  // namespace veltrin::platform
