#pragma once
// Whole-file replacement that never leaves a half-written or missing file: the text goes to a
// new temporary file beside the target (created with `mode`, never through a symlink), is synced,
// and is renamed over the target.

#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace rc::commonutils::files {

// Returns an empty text on success, else what failed.
std::string WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0600);

// The same in the folder open at `dirFd`, for the file named by the last part of `path` (the
// rest of `path` only names the folder in error texts).
std::string WriteFileAtomicAt(int dirFd, const std::filesystem::path& path, std::string_view data, mode_t mode = 0600);

// The same for a file whose folder must be reached without a link and without passing through a
// folder another user can change (see OpenTrustedFolder).
std::string WriteFileAtomicInTrustedFolders(const std::string& path, std::string_view data, mode_t mode = 0600);

}  // namespace rc::commonutils::files
