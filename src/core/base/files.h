#pragma once
// Whole-file reads, atomic replacement, user-only folders and a lock between processes.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/error.h"

namespace veltrin {

// The file's bytes; nullopt when it cannot be opened or read.
std::optional<std::string> read_file(const std::filesystem::path& path);

// Writes a file atomically: a temporary file in the same folder, flushed, then renamed over.
Status write_file_atomic(const std::filesystem::path& path, std::string_view content,
                         bool user_only = false);

// Removes what interrupted replacements of `path` left behind (its "<name>.tmp-*" files). Only
// call it while no replacement of that file can be running (under its FileLock).
void remove_stale_temporaries(const std::filesystem::path& path);

// Creates the folder when it is missing, readable by the user only (0700); missing parents are
// made as usual. An existing folder is left as it is. True when the folder was made here.
Result<bool> create_user_only_dir(const std::filesystem::path& dir);

// Takes every group and other bit from the regular files of `dir` whose names `owned` accepts;
// links and every other file are left alone. The first failure is returned after the others
// were tried.
Status make_files_user_only(const std::filesystem::path& dir,
                            const std::function<bool(std::string_view name)>& owned);

// Renames `from` to `to`, or, when a file of that name exists, to "<to>.2", "<to>.3", ... :
// nothing is ever written over. Returns the name it took.
Result<std::filesystem::path> rename_without_overwrite(const std::filesystem::path& from,
                                                       const std::filesystem::path& to);

// Creates an empty file readable by the user only, when there is none of that name.
Status create_private_file(const std::filesystem::path& path);

// The folder's permission bits when other users may read or enter it; nullopt when they may not
// (or the file system keeps access another way).
std::optional<unsigned> open_to_others(const std::filesystem::path& dir);

// The text of an errno value for a message: a full disk (ENOSPC) says so in plain words.
std::string errno_message(int err);

// An exclusive advisory lock on a file (created 0600 when missing), held while the object lives.
// Processes that take the same lock take turns; the lock goes when its holder ends, even by kill.
class FileLock {
  public:
    static Result<FileLock> acquire(const std::filesystem::path& path);
    FileLock(FileLock&& o) noexcept : handle_(std::exchange(o.handle_, -1)) {}
    FileLock& operator=(FileLock&&) = delete;
    ~FileLock();

  private:
    explicit FileLock(std::intptr_t handle) : handle_(handle) {}
    std::intptr_t handle_ = -1;  // the system's descriptor or handle of the open file
};

}  // namespace veltrin
