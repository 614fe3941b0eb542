#pragma once
// Opening a folder by its path so that neither a link nor another user can redirect what is
// written there: each folder of the path is opened from the one before it without following a
// link, and each must be one that only root or this process's user can change.

#include <expected>
#include <string>

#include "internal/commonutils/files/unique_fd.hpp"

namespace rc::commonutils::files {

// The folder at `path` (absolute, or relative to the current folder), opened for reading, or
// why it was refused. Every folder from "/" down to it, itself included, must be a folder (a link
// is refused) that is either owned by root or by the effective user and writable by neither its
// group nor others, or owned by root with the sticky bit set (as /tmp is). ".." is refused.
std::expected<UniqueFd, std::string> OpenTrustedFolder(const std::string& path);

}  // namespace rc::commonutils::files
