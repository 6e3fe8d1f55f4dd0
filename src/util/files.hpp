// Files as the program writes them: whole, private where they must be, and
// replaced in one step so that a reader or a crash never sees half a file.
//
// Plain POSIX calls; any thread. Errors are std::error_code values from errno.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace brisel::files {

// Writes all of `data` to `fd`, retrying after interruptions and short writes.
std::error_code write_all(int fd, std::string_view data);

// Creates `dir` and every missing folder above it with exactly `mode`,
// whatever the umask; folders that exist keep theirs. Fails when something on
// the way exists and is not a folder.
std::error_code make_dirs(const std::filesystem::path& dir, mode_t mode);

// Replaces `path` with a file holding `data` and exactly `mode`: the data goes
// to a fresh file beside it ("<name>.tmp-<pid>-XXXXXX", never read as the file
// itself), which is synced and renamed over `path`; then the folder is
// synced. On an error before the rename the old file is untouched and the
// temporary file is gone. Temporary files that earlier replacements of the
// same name left behind when their process died are removed first. An error
// from syncing the folder means the new file is in place but may not yet
// survive a power loss.
std::error_code replace_file(const std::filesystem::path& path, std::string_view data, mode_t mode);

// The first `limit` bytes of the regular file at `path`; nullopt when it
// cannot be opened or read or is not a regular file (a FIFO never blocks the
// caller). `truncated`, when given, tells whether more bytes followed.
std::optional<std::string> read_file(const std::filesystem::path& path, std::size_t limit,
                                     bool* truncated = nullptr);

}  // namespace brisel::files
