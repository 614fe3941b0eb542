#pragma once
// The folder the local user chose for offered files, opened once at the answer. Every file of
// that answer is made, renamed and removed relative to it: a path that leads elsewhere by the
// time the parts come (a link swapped, a folder renamed) moves nothing. Its identity tells two
// receptions of one name apart, and its own file system's name limit says which names it takes.
// An agent running as root does all of this with the desktop user's file rights, taken at the
// answer: it can do in the folder exactly what that user could, and what it makes is the user's.

#include <sys/types.h>

#include <climits>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/commonutils/files/unique_fd.hpp"
#include "internal/commonutils/user/session_paths.hpp"
#include "internal/commonutils/user/user_identity.hpp"

namespace rc::filetransfer {

struct ChosenFolder {
  std::string path;  // as the answer named it
  std::shared_ptr<const commonutils::files::UniqueFd> dir;
  dev_t dev = 0;
  ino_t ino = 0;
  std::size_t nameMax = NAME_MAX;
  std::size_t pathMax = PATH_MAX;
  // Whose file rights every file of the folder is made, renamed and removed with; none: the
  // agent's own (an agent that does not run as root).
  std::optional<commonutils::user::UserIdentity> user;

  // Whether the file's name, the hidden name of its parts, and the paths of both fit: a file that
  // cannot take its name is refused before any part is written.
  bool NameFits(std::string_view name) const;
};

// The folder opened with `user`'s file rights; for another user than the agent's own, only one
// that user may make files in. Why not otherwise.
std::expected<ChosenFolder, std::string> OpenChosenFolder(const std::string& folder,
                                                           const std::optional<commonutils::user::UserIdentity>& user);

// The hidden file in the folder that a file's parts go to until the last one is written.
struct PartsFile {
  commonutils::user::SessionFile entry;  // its name; entered as the session's while it exists
  commonutils::files::UniqueFd out;
};

// Makes a file of its own in `folder` for the parts of the file `name`: whatever has that name
// stays as it is until the last part is written. It is made through `paths`, the session's. The
// error text when none could be made.
std::expected<PartsFile, std::string> MakePartsFile(commonutils::user::SessionPaths& paths, const ChosenFolder& folder,
                                                    std::string_view name);
// The written parts take the file's name, replacing what had it; a link there is replaced, not
// followed. The error text when they could not.
std::expected<void, std::string> FinishPartsFile(const ChosenFolder& folder, PartsFile& parts, std::string_view name);
// Removes the parts; a file that had the name keeps it. The error text when they could not be.
std::expected<void, std::string> DropPartsFile(const ChosenFolder& folder, PartsFile& parts);

}  // namespace rc::filetransfer
