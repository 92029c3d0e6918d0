// Files on POSIX systems: atomic replacement with fsync, user-only modes, exclusive renames and
// flock between processes.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>

#include "core/base/files.h"

namespace veltrin {

namespace fs = std::filesystem;

namespace {

std::string errno_text(const std::string& what, const fs::path& p) {
    return fmt::format("{} {}: {}", what, p.string(), errno_message(errno));
}

}  // namespace

// Writes into a uniquely named sibling file, fsyncs it, then renames it over path, so readers see
// either the old content or all of the new. Any failure removes the temporary file. The mode is
// 0600 when user_only, else 0644, both still narrowed by the umask.
Status write_file_atomic(const fs::path& path, std::string_view content, bool user_only) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec)
        return fail(
            AppError::io(fmt::format("create {}: {}", path.parent_path().string(), ec.message())));

    std::random_device rd;
    fs::path tmp = path;
    // A random hex suffix, e.g. "a.json" becomes "a.json.tmp-1f3c"; O_EXCL makes a clash with an
    // existing file fail instead of writing into it.
    tmp += fmt::format(".tmp-{:x}", rd());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, user_only ? 0600 : 0644);
    if (fd < 0) return fail(AppError::io(errno_text("create", tmp)));
    std::size_t off = 0;
    // write may take fewer bytes than asked, so the loop resumes at off until all are written;
    // EINTR retries. Empty content skips the loop and an empty file replaces path.
    while (off < content.size()) {
        ssize_t n = ::write(fd, content.data() + off, content.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            auto err = errno_text("write", tmp);
            ::close(fd);
            ::unlink(tmp.c_str());
            return fail(AppError::io(err));
        }
        off += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) {
        auto err = errno_text("flush", tmp);
        ::close(fd);
        ::unlink(tmp.c_str());
        return fail(AppError::io(err));
    }
    ::close(fd);
    // The rename comes only after the data is fsynced and the descriptor closed, so a crash never
    // leaves path half written.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        auto err = errno_text("replace", path);
        ::unlink(tmp.c_str());
        return fail(AppError::io(err));
    }
    // Make the rename itself durable.
    int dfd = ::open(path.parent_path().empty() ? "." : path.parent_path().c_str(),
                     O_RDONLY | O_DIRECTORY);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

// Answers true only when this call made the folder, false when it already existed; an existing
// folder keeps its mode unchanged.
Result<bool> create_user_only_dir(const fs::path& dir) {
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return false;
    if (dir.has_parent_path()) {
        fs::create_directories(dir.parent_path(), ec);
        if (ec)
            return fail(AppError::io(
                fmt::format("create {}: {}", dir.parent_path().string(), ec.message())));
    }
    if (::mkdir(dir.c_str(), 0700) != 0) {
        // Another process made the folder between the check and mkdir; that counts as already
        // existing.
        if (errno == EEXIST && fs::is_directory(dir, ec)) return false;  // made by another process
        return fail(AppError::io(errno_text("create", dir)));
    }
    // The mode asked of mkdir is narrowed by the umask; this is the one wanted.
    if (::chmod(dir.c_str(), 0700) != 0) return fail(AppError::io(errno_text("chmod", dir)));
    return true;
}

// For each entry whose name owned accepts and that is a regular file (lstat, so symbolic links are
// skipped), drops the group and other bits and keeps the owner's, e.g. 0644 becomes 0600. A chmod
// failure does not stop the walk; the first is reported, unless listing the folder failed, which
// is reported instead.
Status make_files_user_only(const fs::path& dir,
                            const std::function<bool(std::string_view)>& owned) {
    std::error_code ec;
    std::optional<AppError> first;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (!owned(it->path().filename().string())) continue;
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if ((st.st_mode & 077) != 0 && ::chmod(it->path().c_str(), st.st_mode & 0700) != 0 &&
            !first)
            first = AppError::io(errno_text("chmod", it->path()));
    }
    if (ec) return fail(AppError::io(fmt::format("list {}: {}", dir.string(), ec.message())));
    if (first) return fail(std::move(*first));
    return {};
}

// Tries to, then to.2, to.3, up to to.10000, and returns the name actually used; an existing file
// is never replaced by renameat2.
Result<fs::path> rename_without_overwrite(const fs::path& from, const fs::path& to) {
    for (int n = 1; n <= 10000; ++n) {
        fs::path name = to;
        if (n > 1) name += fmt::format(".{}", n);
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0)
            return name;
        if (errno == EEXIST) continue;
        // EINVAL or ENOSYS mean the file system or kernel lacks RENAME_NOREPLACE; any other error
        // ends the search.
        if (errno != EINVAL && errno != ENOSYS)
            return fail(AppError::io(errno_text("rename", from)));
        // A file system without an exclusive rename: look first, then rename.
        std::error_code ec;
        if (fs::exists(name, ec)) continue;
        if (ec)
            return fail(AppError::io(fmt::format("rename {}: {}", from.string(), ec.message())));
        if (::rename(from.c_str(), name.c_str()) != 0)
            return fail(AppError::io(errno_text("rename", from)));
        return name;
    }
    return fail(AppError::io(
        fmt::format("rename {}: every name up to {}.10000 is taken", from.string(), to.string())));
}

// Blocks until this process holds the exclusive flock; the lock lasts as long as the FileLock
// keeps the descriptor. A missing lock file is created with mode 0600 and is never removed here.
Result<FileLock> FileLock::acquire(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return fail(AppError::io(errno_text("open", path)));
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        auto err = errno_text("lock", path);
        ::close(fd);
        return fail(AppError::io(err));
    }
    return FileLock(static_cast<std::intptr_t>(fd));
}

FileLock::~FileLock() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));  // closing the last descriptor releases the lock
}

// Creates an empty 0600 file when none exists; an existing file counts as success and keeps
// whatever mode it has.
Status create_private_file(const fs::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
        return {};
    }
    if (errno == EEXIST) return {};
    return fail(AppError::io(errno_text("create", path)));
}

// Gives the permission bits when group or others have any access, e.g. 0755 gives 0755; nullopt
// when only the owner has access or stat fails.
std::optional<unsigned> open_to_others(const fs::path& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0 && (st.st_mode & 077) != 0)
        return static_cast<unsigned>(st.st_mode & 07777);
    return std::nullopt;
}

}  // namespace veltrin
