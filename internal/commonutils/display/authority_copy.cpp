#include "internal/commonutils/display/authority_copy.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <system_error>

#include "internal/commonutils/files/errno_text.hpp"
#include "internal/commonutils/files/unique_fd.hpp"
#include "internal/commonutils/files/write_all.hpp"
#include "internal/commonutils/user/session_paths.hpp"
#include "internal/commonutils/user/user_rights.hpp"
#include "internal/commonutils/xauth/xauthority.hpp"

namespace rc::commonutils::display {

namespace {

// The process's folder for the copies: made on first use by mkdtemp (0700, this process's own,
// under the sticky /tmp), removed when the process ends and by the forced end's clean-up.
class CopyFolder {
 public:
  ~CopyFolder() {
    std::lock_guard lock(mu_);
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    user::ForgetSessionPath(path_);
  }

  std::expected<std::string, std::string> Path() {
    std::lock_guard lock(mu_);
    if (path_.empty()) {
      auto made = user::MakeSessionFolder("/tmp/rcagent-xauth.XXXXXX", "display authority folder");
      if (!made) return std::unexpected(made.error());
      path_ = *made;
    }
    return path_;
  }

  bool Holds(const std::string& file) {
    std::lock_guard lock(mu_);
    return !path_.empty() && std::filesystem::path(file).parent_path() == path_;
  }

 private:
  std::mutex mu_;
  std::string path_;
};

CopyFolder& Folder() {
  user::ProcessSessionPaths();  // made first, so that it is still there when the folder goes
  static CopyFolder folder;
  return folder;
}

std::expected<std::string, std::string> WriteCopy(const std::string& record) {
  const auto folder = Folder().Path();
  if (!folder) return std::unexpected(folder.error());
  std::string path = *folder + "/Xauthority.XXXXXX";
  files::UniqueFd fd(::mkostemp(path.data(), O_CLOEXEC));
  if (!fd) return std::unexpected(files::ErrnoText("display authority copy"));
  if (!files::WriteAll(fd.get(), record)) {
    const std::string error = files::ErrnoText("display authority copy");
    ::unlink(path.c_str());
    return std::unexpected(error);
  }
  return path;
}

}  // namespace

std::expected<DisplayEnv, std::string> AgentsAuthority(DisplayEnv named) {
  const auto reader = AuthorityReader(named.owner_uid, named.owner_gid);
  if (!reader) return named;
  const auto name = xauth::ParseDisplayName(named.display);
  if (!name) return std::unexpected("no display number in " + named.display);
  std::optional<xauth::XauthCookie> cookie;
  {
    const user::ScopedUserRights rights(reader);
    if (!rights) return std::unexpected("the display's authority cannot be read as its owner: " + rights.error());
    cookie = xauth::ReadXauthCookie(named.xauthority, named.display);
  }
  // No cookie: the server may take the agent without one, as with the owner's file.
  auto copy = WriteCopy(cookie ? xauth::XauthRecordForAnyHost(name->number, *cookie) : std::string());
  if (!copy) return std::unexpected(copy.error());
  named.server_xauthority = std::move(named.xauthority);
  named.xauthority = std::move(*copy);
  return named;
}

void RemoveAuthorityCopy(const DisplayEnv& env) {
  if (!env.server_xauthority.empty() && Folder().Holds(env.xauthority)) ::unlink(env.xauthority.c_str());
}

bool SameAuthority(const DisplayEnv& a, const DisplayEnv& b) {
  if (a.display != b.display || a.ServerAuthority() != b.ServerAuthority() || a.owner_uid != b.owner_uid ||
      a.owner_gid != b.owner_gid || a.server_xauthority.empty() != b.server_xauthority.empty())
    return false;
  if (a.server_xauthority.empty()) return true;
  // Both the agent's copies: the same when they hold the same cookie.
  const auto first = xauth::ReadXauthCookie(a.xauthority, a.display);
  const auto second = xauth::ReadXauthCookie(b.xauthority, b.display);
  if (!first || !second) return !first && !second;
  return first->name == second->name && first->data == second->data;
}

}  // namespace rc::commonutils::display
