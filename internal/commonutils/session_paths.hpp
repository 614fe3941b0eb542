#pragma once
// Files and folders the agent makes for a session and removes itself once done with them (a
// folder archive, the hidden file a reception writes, the setup's private folder). Each one is
// entered here while it exists, so that an end that skips its owner's clean-up can still remove
// it. Process-wide; any task may call these.

#include <cstddef>
#include <string>

namespace rc::commonutils {

enum class SessionPathKind {
  File,    // removed by itself; a folder found there instead stays
  Folder,  // removed with everything in it
};

// Enters `path` until ForgetSessionPath.
void RememberSessionPath(const std::string& path, SessionPathKind kind);
// Its owner has removed or renamed it.
void ForgetSessionPath(const std::string& path);
// Removes every path still entered and forgets them all; how many were removed.
std::size_t RemoveSessionPaths();

}  // namespace rc::commonutils
