/*
 * Builds a table of the X servers in the process list: their displays, their -auth files and the
 * owner of each server. A ps run is filtered to lines that name an X server binary and -auth; when
 * that leaves almost nothing, a fresh run is filtered to any -auth lines. Each line's pid is
 * checked against the accepted owners through its proc entry. Files named by a server of a user
 * other than root are kept only when that user may open them, and any exception gives an empty
 * table.
 */
#include "internal/commonutils/display/process_list.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <exception>

#include "internal/commonutils/display/display_env.hpp"
#include "internal/commonutils/files/unique_fd.hpp"
#include "internal/commonutils/login/login_manager.hpp"
#include "internal/commonutils/process/command_runner.hpp"
#include "internal/commonutils/user/user_rights.hpp"
#include "internal/logger/logger.hpp"

namespace rc::commonutils::display {

using login::ActiveSessionUid;
using process::RunOptions;
using process::RunProcess;
using process::RunResult;
using files::UniqueFd;
using user::ScopedUserRights;

namespace {

constexpr std::size_t kMaxLine = 64 * 1024;
// Cap on the bytes taken from one ps run.
constexpr std::size_t kMaxListing = 16 * 1024 * 1024;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Splits on runs of blanks, so no field is empty: "  12 /usr/bin/Xorg :0" gives "12",
// "/usr/bin/Xorg" and ":0".
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !IsBlank(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Calls `f` with every line of `text` of at most 64 KiB.
template <class F>
void ForEachLine(std::string_view text, F&& f) {
  std::size_t dropped = 0;
  // A final newline leaves no empty last line, but an empty line between two newlines is still
  // passed to f. Over-long lines are only counted, and the count is logged once per text.
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.size() > kMaxLine) {
      ++dropped;
      continue;
    }
    f(line);
  }
  if (dropped) logger::Println("getDisplaysIDsAndXAuths::", " dropped over-long process lines ", dropped);
}

bool HasXServerPath(std::string_view line) {
  // Needs one more character after "org", which must be a blank: "/usr/bin/Xorg :0" matches, while
  // "/usr/lib/xorg/..." and "/Xorg" at the very end of a line do not.
  for (std::size_t i = 0; i + 5 < line.size(); ++i) {
    if (line[i] == '/' && (line[i + 1] == 'X' || line[i + 1] == 'x') && line.substr(i + 2, 3) == "org" &&
        IsBlank(line[i + 5]))
      return true;
  }
  return false;
}

// The first ":N" or ":N.S" inside `field`.
std::string_view DisplayIn(std::string_view field) {
  for (std::size_t i = 0; i + 1 < field.size(); ++i) {
    if (field[i] != ':' || !std::isdigit(static_cast<unsigned char>(field[i + 1]))) continue;
    std::size_t j = i + 1;
    while (j < field.size() && std::isdigit(static_cast<unsigned char>(field[j]))) ++j;
    // A screen part is taken only when a digit follows the dot: "unix:0.1" gives ":0.1", ":1."
    // gives ":1" and "vt7" gives nothing.
    if (j + 1 < field.size() && field[j] == '.' && std::isdigit(static_cast<unsigned char>(field[j + 1]))) {
      ++j;
      while (j < field.size() && std::isdigit(static_cast<unsigned char>(field[j]))) ++j;
    }
    return field.substr(i, j - i);
  }
  return {};
}

std::string KeepLines(std::string_view text, std::string_view needle) {
  std::string kept;
  ForEachLine(text, [&](std::string_view line) {
    if (line.find(needle) == std::string_view::npos) return;
    kept.append(line);
    kept.push_back('\n');
  });
  return kept;
}

// The run has its timeout, its output cap and the caller's stop token.
RunResult ListProcesses(const ProcessListOptions& options) {
  RunOptions run;
  run.timeout = options.timeout;
  run.max_output = kMaxListing;
  run.stop = options.stop;
  return RunProcess(options.ps_argv, run);
}

}  // namespace

std::string KeepXServerLines(std::string_view text) {
  std::string kept;
  ForEachLine(text, [&](std::string_view line) {
    if (line.find("-auth") == std::string_view::npos || !HasXServerPath(line)) return;
    kept.append(line);
    kept.push_back('\n');
  });
  return kept;
}

ProcessOwner DisplayTable::DisplayOwner(const std::string& display) const {
  const auto it = display_owners.find(display);
  return it == display_owners.end() ? ProcessOwner{} : it->second;
}

ProcessOwner DisplayTable::AuthFileOwner(std::size_t index) const {
  return index < auth_file_owners.size() ? auth_file_owners[index] : ProcessOwner{};
}

DisplayTable ParseDisplayTable(std::string_view kept, const std::function<bool(pid_t)>& accept,
                               const std::function<ProcessOwner(pid_t)>& owner, const OwnerMayOpen& may_open) {
  DisplayTable table;
  ForEachLine(kept, [&](std::string_view line) {
    auto fields = Fields(line);
    if (fields.empty()) return;
    pid_t pid = 0;
    const auto [end, ec] = std::from_chars(fields[0].data(), fields[0].data() + fields[0].size(), pid);
    // The pid field must be a whole positive number; "12a", "0" and "-3" drop the line.
    if (ec != std::errc() || end != fields[0].data() + fields[0].size() || pid <= 0) return;
    fields.erase(fields.begin());
    std::vector<std::string> own_auth;
    std::vector<bool> is_auth_value(fields.size(), false);
    // A trailing "-auth" with no value after it is ignored, and each value is marked so that the
    // display scan below skips it.
    for (std::size_t i = 0; i + 1 < fields.size(); ++i) {
      if (fields[i] != "-auth") continue;
      own_auth.emplace_back(fields[i + 1]);
      is_auth_value[i + 1] = true;
    }
    // Lines without an -auth file leave before accept, so accept, and the owner map it fills, see
    // only server lines.
    if (own_auth.empty()) return;
    if (!accept(pid)) {
      logger::Println("getDisplaysIDsAndXAuths::", " ignoring X server of another user, pid ", pid);
      return;
    }
    ProcessOwner server = owner ? owner(pid) : ProcessOwner{};
    // Root's gid is cleared too, so every root-owned line carries 0:0, the same as the default
    // owner.
    if (server.uid == 0) server = {};  // read with the agent's own rights, whatever its group
    // Decided for this line alone: the same path named by root's server stays usable for it.
    const auto usable = [&](const std::string& auth) {
      if (server.uid == 0 || !may_open || may_open(auth, server)) return true;
      logger::Println("getDisplaysIDsAndXAuths::", " ignoring an authority file its X server's owner cannot read ", auth);
      return false;
    };
    bool first_usable = true;
    for (std::size_t i = 0; i < own_auth.size(); ++i) {
      if (!usable(own_auth[i])) {
        if (i == 0) first_usable = false;
        continue;
      }
      table.auth_files.push_back(own_auth[i]);
      table.auth_file_owners.push_back(server);
    }
    // An unusable first file blocks the display but not the usable later files, which were already
    // listed above.
    if (!first_usable) return;
    // An authority file's path may look like a display; it never names one.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (is_auth_value[i]) continue;
      if (const auto d = DisplayIn(fields[i]); !d.empty()) {
        table.displays[std::string(d)] = own_auth.front();
        table.display_owners[std::string(d)] = server;
        break;
      }
    }
  });
  return table;
}

std::optional<ProcessOwner> OwnerOf(const std::filesystem::path& proc_root, pid_t pid) {
  struct stat st {};
  // stat fails, for example, once the process has exited, which gives no owner.
  if (::stat((proc_root / std::to_string(pid)).c_str(), &st) != 0) return std::nullopt;
  return ProcessOwner{st.st_uid, st.st_gid};
}

bool ProcessOwnedBy(const std::filesystem::path& proc_root, pid_t pid, const std::set<uid_t>& owners) {
  const auto owner = OwnerOf(proc_root, pid);
  return owner && owners.contains(owner->uid);
}

std::set<uid_t> DefaultAcceptedOwners() {
  std::set<uid_t> owners = {0, ::geteuid()};
  if (auto uid = ActiveSessionUid()) owners.insert(*uid);
  return owners;
}

std::expected<std::string, std::string> getAuthCommand(const ProcessListOptions& options) {
  static constexpr std::string_view kTag = "getAuthCommand::";
  const RunResult first = ListProcesses(options);
  // The first pass wants " -auth " with blanks on both sides; output of a failed ps run counts as
  // empty.
  std::string kept = first.status == 0 ? KeepLines(first.output, " -auth ") : "";
  if (Trim(kept).size() >= 2) return kept;

  logger::Println(kTag, "  received empty strings");
  // A fresh ps run, filtered more loosely on "-auth", and accepted only when at least 5 characters
  // remain after trimming.
  const RunResult second = ListProcesses(options);
  if (!second.started) {
    logger::Println(kTag, "  ps aux | grep auth failed ", second.error);
    return std::unexpected(second.error);
  }
  kept = second.status == 0 ? KeepLines(second.output, "-auth") : "";
  if (Trim(kept).size() < 5) {
    logger::Println(kTag, "  ps aux | grep auth failed ", second.error);
    return std::unexpected("unable to get Auth");
  }
  return kept;
}

namespace {

// Whether the owner of an X server may open the authority file it names.
bool OwnerMayOpenFile(const std::string& path, const ProcessOwner& owner) {
  // The open is done with the rights AuthorityReader picks for the owner; when those rights cannot
  // be taken, the file counts as unreadable.
  const ScopedUserRights rights(AuthorityReader(owner.uid, owner.gid));
  if (!rights) return false;
  // Only whether the open succeeds matters: nothing is read. O_NONBLOCK keeps a FIFO from blocking
  // the open, and O_NOCTTY keeps a terminal from becoming the controlling one.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  return fd.get() >= 0;
}

DisplayTable ReadDisplayTable(int verbosity, const ProcessListOptions& options) {
  const RunResult listing = ListProcesses(options);
  std::string kept = listing.status == 0 ? KeepXServerLines(listing.output) : "";
  // Under 5 trimmed characters counts as no server line, and the fallback's own ps run is used
  // instead; when that fails too, the table is empty.
  if (Trim(kept).size() < 5) {
    auto fallback = getAuthCommand(options);
    if (!fallback) return {};
    kept = std::move(*fallback);
  }
  if (verbosity == 1) logger::Println("", kept);
  // Without an accepted_owners function, only root's servers count.
  const std::set<uid_t> owners = options.accepted_owners ? options.accepted_owners() : std::set<uid_t>{0};
  std::map<pid_t, ProcessOwner> servers;
  // The owner found at the check is stored and later handed back by the owner callback, so the
  // same stat decides both acceptance and whose rights are used. at() finds the pid because
  // ParseDisplayTable asks for an owner only after accept returned true for it.
  const auto accept = [&](pid_t pid) {
    const auto owner = OwnerOf(options.proc_root, pid);
    if (!owner || !owners.contains(owner->uid)) return false;
    servers[pid] = *owner;
    return true;
  };
  return ParseDisplayTable(kept, accept, [&](pid_t pid) { return servers.at(pid); }, OwnerMayOpenFile);
}

}  // namespace

DisplayTable getDisplaysIDsAndXAuths(int verbosity, const ProcessListOptions& options) {
  // Exceptions such as allocation failures or a failed at() end with an empty table instead of
  // leaving this function.
  try {
    return ReadDisplayTable(verbosity, options);
  } catch (const std::exception& e) {
    logger::Println("getDisplaysIDsAndXAuths::Unable to get list of display ids, xauthority files", e.what());
    return {};
  }
}

}  // namespace rc::commonutils::display
