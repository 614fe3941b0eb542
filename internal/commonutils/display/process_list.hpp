#pragma once
// The X servers of the process list: each server's display number and "-auth" file, read from
// its command line. Only servers run by an accepted user (root, the agent's own user, the active
// session's user) count: any local user can start a process whose command line looks like an X
// server, and a planted display must never reach a technician.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace rc::commonutils::display {

// The user and group a process runs as.
struct ProcessOwner {
  uid_t uid = 0;
  gid_t gid = 0;
};

struct DisplayTable {
  std::map<std::string, std::string> displays;  // display id (":0") -> the server's first -auth file
  std::vector<std::string> auth_files;          // every -auth file, in the order met
  // The owner of the server line each entry above comes from (root's as 0:0): a file that a server
  // of a user other than root names is read only with that owner's rights. Each entry has its own
  // line's owner, whatever other lines name the same path.
  std::map<std::string, ProcessOwner> display_owners;  // one for each entry of `displays`
  std::vector<ProcessOwner> auth_file_owners;          // auth_files[i] was named by a server of auth_file_owners[i]

  // The same, root's for an entry that has none.
  ProcessOwner DisplayOwner(const std::string& display) const;
  ProcessOwner AuthFileOwner(std::size_t index) const;
};

// Root, the agent's own user and, when the login manager knows it, the active session's user.
std::set<uid_t> DefaultAcceptedOwners();

struct ProcessListOptions {
  // Prints one process a line: its id, then its command line.
  std::vector<std::string> ps_argv = {"ps", "axo", "pid=,args="};
  std::filesystem::path proc_root = "/proc";
  std::chrono::milliseconds timeout{5000};
  // The user ids whose X servers are accepted.
  std::function<std::set<uid_t>()> accepted_owners = DefaultAcceptedOwners;
  std::stop_token stop;
};

// The lines of `text` that hold "-auth" and an X server path ("/Xorg" or "/xorg" and a blank).
// Lines longer than 64 KiB are dropped.
std::string KeepXServerLines(std::string_view text);

// Whether the owner of a server line may open an authority file that the line names.
using OwnerMayOpen = std::function<bool(const std::string& file, const ProcessOwner& owner)>;

// Table and list from kept lines of the form "PID command line"; a line is used only when
// `accept(pid)` is true. `owner(pid)` (when given) tells whose server it is, root's otherwise.
// When `may_open` is given, an -auth file of a line whose owner is not root is left out of the
// list for that line unless `may_open` says that owner may open it, and the line gives no display
// when its owner may not open its first file; other lines naming the same file keep theirs.
DisplayTable ParseDisplayTable(std::string_view kept, const std::function<bool(pid_t)>& accept,
                               const std::function<ProcessOwner(pid_t)>& owner = {},
                               const OwnerMayOpen& may_open = {});

// True when the owner of `proc_root`/PID is one of `owners`.
bool ProcessOwnedBy(const std::filesystem::path& proc_root, pid_t pid, const std::set<uid_t>& owners);

// The owner of `proc_root`/PID; none when it has gone.
std::optional<ProcessOwner> OwnerOf(const std::filesystem::path& proc_root, pid_t pid);

// The lines holding " -auth " (or else "-auth") of a fresh process list; an error when there are none.
std::expected<std::string, std::string> getAuthCommand(const ProcessListOptions& options);

// The table of the X servers of accepted owners. An -auth file that a server of another user than
// root names is left out for that server unless its owner may open it: root never reads for a user
// a file the user could not.
DisplayTable getDisplaysIDsAndXAuths(int verbosity, const ProcessListOptions& options);

}  // namespace rc::commonutils::display
