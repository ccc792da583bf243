// Private folders and crash-safe file replacement for the user's settings, keys and certificates.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace zelqa {

// Creates `dir` and each missing parent with mode 0700. Existing folders are left as they are.
std::error_code createPrivateDirectories(const std::filesystem::path& dir);

// Takes group and other permissions away from an existing file or folder that has any (a folder
// gets 0700, a file 0600; a link is followed). Nothing to do, or a missing path, is no error.
std::error_code restrictToOwner(const std::filesystem::path& path);

// Replaces `file` with `data` so that a reader (or a crash) sees either the old or the new bytes:
// a temporary file in the same folder with `mode`, written, flushed and synced, then renamed over
// `file`. `beforeReplace`, when given, runs after the new bytes are safely on disk and before the
// rename; an error from it abandons the write. On failure the temporary file is removed and `file`
// is untouched.
std::error_code writeFileAtomically(const std::filesystem::path& file, std::string_view data,
                                    mode_t mode = 0600,
                                    const std::function<std::error_code()>& beforeReplace = {});

// Reads a whole file; the error is set (and the result empty) when it cannot be read.
std::string readWholeFile(const std::filesystem::path& file, std::error_code& ec);

// The same for a regular file only, read through the one descriptor whose type was checked. Anything
// else (a FIFO would block until someone wrote to it, a device would never end) is refused without
// being read: the error is invalid_argument then; a file of more than `maxBytes` is refused with
// file_too_large. `status`, when given, receives the file's status on success (its owner, for one).
inline constexpr std::size_t kMaxRegularFileRead = 16 * 1024 * 1024;
std::string readRegularFile(const std::filesystem::path& file, std::error_code& ec,
                            std::size_t maxBytes = kMaxRegularFileRead, struct stat* status = nullptr);

}  // namespace zelqa
