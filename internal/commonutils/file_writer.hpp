#pragma once
// Whole-file replacement that never leaves a half-written or missing file: the text goes to a
// new temporary file beside the target (created with `mode`, never through a symlink), is synced,
// and is renamed over the target.

#include <string>
#include <string_view>
#include <sys/types.h>

namespace rc::commonutils {

// Returns an empty text on success, else what failed.
std::string WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0600);

}  // namespace rc::commonutils
