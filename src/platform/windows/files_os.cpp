// Files on Windows: atomic replacement through MoveFileExW (write-through), exclusive renames and a
// LockFileEx lock between processes. The user's profile folders are private to the user already,
// so there are no modes to narrow.
#include <windows.h>

#include <fmt/format.h>

#include <random>

#include "core/base/files.h"
#include "platform/windows/win.h"

namespace veltrin {

namespace fs = std::filesystem;

namespace {

// The code defaults to GetLastError() as it is when the caller runs, so each caller builds the
// error before any other Windows call that could overwrite it. Both disk-full codes get one fixed
// text in place of the system message.
AppError win_error(const std::string& what, const fs::path& p, DWORD code = GetLastError()) {
    std::string text = code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL
                           ? "the disk is full (no space left on device)"
                           : platform::win::error_text(code);
    return AppError::io(fmt::format("{} {}: {}", what, platform::win::path_utf8(p), text));
}

// Owns one HANDLE and closes it when destroyed unless it is null or INVALID_HANDLE_VALUE.
// release() hands the handle out and leaves INVALID_HANDLE_VALUE, so the destructor then closes
// nothing.
class Handle {
  public:
    explicit Handle(HANDLE h) : h_(h) {}
    ~Handle() {
        if (ok()) CloseHandle(h_);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    bool ok() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
    HANDLE get() const { return h_; }
    HANDLE release() { return std::exchange(h_, INVALID_HANDLE_VALUE); }

  private:
    HANDLE h_;
};

}  // namespace

// Writes to a sibling temp file, flushes it, closes it, then moves it over path, so readers see
// either the old content or the whole new one. user_only is ignored.
Status write_file_atomic(const fs::path& path, std::string_view content, bool /*user_only*/) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec)
        return fail(AppError::io(fmt::format(
            "create {}: {}", platform::win::path_utf8(path.parent_path()), ec.message())));

    std::random_device rd;
    fs::path tmp = path;
    // For example, "state.json" becomes "state.json.tmp-9f3c01ab"; CREATE_NEW below fails on a
    // taken name instead of overwriting it.
    tmp += fmt::format(".tmp-{:x}", rd());
    {
        // Share mode 0: nothing else can open the temp file while it is written.
        Handle f(CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!f.ok()) return fail(win_error("create", tmp));
        std::size_t off = 0;
        while (off < content.size()) {
            // Chunks are at most 1 << 24 bytes (16 MiB) so each fits a DWORD; 40 MiB goes out as
            // 16, 16 and 8 MiB.
            DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(content.size() - off, 1 << 24));
            DWORD wrote = 0;
            // A write of zero bytes counts as failure, since the loop would otherwise never end.
            if (!WriteFile(f.get(), content.data() + off, chunk, &wrote, nullptr) || wrote == 0) {
                auto err = win_error("write", tmp);
                // The handle is closed before DeleteFileW because the file was opened without
                // sharing; release() keeps the Handle from closing it twice.
                CloseHandle(f.release());
                DeleteFileW(tmp.c_str());
                return fail(err);
            }
            off += wrote;
        }
        if (!FlushFileBuffers(f.get())) {
            auto err = win_error("flush", tmp);
            CloseHandle(f.release());
            DeleteFileW(tmp.c_str());
            return fail(err);
        }
    }
    // The block above has already closed the temp file. Without MOVEFILE_REPLACE_EXISTING an
    // existing target would make the move fail.
    if (!MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        auto err = win_error("replace", path);
        DeleteFileW(tmp.c_str());
        return fail(err);
    }
    return {};
}

// True only when this call made the directory; false when it already exists, including when
// another process makes it between the check and CreateDirectoryW.
Result<bool> create_user_only_dir(const fs::path& dir) {
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return false;
    if (dir.has_parent_path()) {
        fs::create_directories(dir.parent_path(), ec);
        if (ec)
            return fail(AppError::io(fmt::format(
                "create {}: {}", platform::win::path_utf8(dir.parent_path()), ec.message())));
    }
    if (!CreateDirectoryW(dir.c_str(), nullptr)) {
        DWORD code = GetLastError();
        if (code == ERROR_ALREADY_EXISTS && fs::is_directory(dir, ec)) return false;
        return fail(win_error("create", dir, code));
    }
    return true;
}

Status make_files_user_only(const fs::path&, const std::function<bool(std::string_view)>&) {
    return {};
}

// Tries to, then to.2, to.3 up to to.10000, and returns the name used: with "x" and "x.2" taken
// the file becomes "x.3". Any error other than an existing target stops the search.
Result<fs::path> rename_without_overwrite(const fs::path& from, const fs::path& to) {
    for (int n = 1; n <= 10000; ++n) {
        fs::path name = to;
        if (n > 1) name += fmt::format(".{}", n);
        if (MoveFileExW(from.c_str(), name.c_str(), MOVEFILE_WRITE_THROUGH)) return name;
        DWORD code = GetLastError();
        if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) continue;
        return fail(win_error("rename", from, code));
    }
    return fail(AppError::io(fmt::format("rename {}: every name up to {}.10000 is taken",
                                         platform::win::path_utf8(from),
                                         platform::win::path_utf8(to))));
}

// OPEN_ALWAYS makes the lock file if it is missing, and the sharing flags let other processes open
// it and then wait in LockFileEx. The lock spans the largest range from offset 0 and blocks until
// the holder lets go.
Result<FileLock> FileLock::acquire(const fs::path& path) {
    Handle f(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!f.ok()) return fail(win_error("open", path));
    OVERLAPPED at{};
    if (!LockFileEx(f.get(), LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &at))
        return fail(win_error("lock", path));
    // release() keeps the Handle from closing the file here, which would drop the lock; FileLock
    // holds it until it is destroyed.
    return FileLock(reinterpret_cast<std::intptr_t>(f.release()));
}

FileLock::~FileLock() {
    // Closing the handle releases the lock.
    if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

// A file that already exists counts as success and is never truncated.
Status create_private_file(const fs::path& path) {
    HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f != INVALID_HANDLE_VALUE) {
        CloseHandle(f);
        return {};
    }
    DWORD code = GetLastError();
    if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) return {};
    return fail(win_error("create", path, code));
}

std::optional<unsigned> open_to_others(const fs::path&) { return std::nullopt; }

}  // namespace veltrin
