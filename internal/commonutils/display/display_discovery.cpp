/*
 * Finds the live X display and stores it. GetDisplayEnv reads the server table from the process
 * list and builds candidates: first each display a server line names with its file, then every
 * authority file paired with each display of the scan range. A candidate passes only when its
 * socket belongs to an accepted owner and the probe finds it active with the file the agent will
 * read, which for a user's server is a fresh copy from AgentsAuthority. Copies of candidates that
 * lose are removed. UpdateDisplayEnv compares the result with the store and, when it differs,
 * stores it before removing the copy it replaces.
 */
#include "internal/commonutils/display/display_discovery.hpp"

#include <sys/stat.h>

#include <charconv>
#include <exception>
#include <tuple>

#include "internal/commonutils/display/authority_copy.hpp"
#include "internal/commonutils/process/run_with_timeout.hpp"
#include "internal/logger/logger.hpp"

namespace rc::commonutils::display {

using process::RunResult;
using process::TimedRun;

namespace {

// Probe exit statuses that isDisplayActive acts on; any other status, TimedRun's -1 and its
// time-out status included, counts as not active.
constexpr int kProbeActive = 10;
constexpr int kProbeFailed = 20;
constexpr int kProbeBlack = 25;

// The socket of display ":N" or ":N.S" exists and belongs to one of `owners`.
bool SocketOwnedBy(const std::filesystem::path& dir, const std::string& display, const std::set<uid_t>& owners) {
  // Only ":N" and ":N.S" are accepted, so a name with a host never counts. For ":3.1" the number
  // is 3, parsing stops at '.', and the socket looked for is X3; ":3x" is rejected.
  if (display.size() < 2 || display[0] != ':') return false;
  unsigned number = 0;
  const char* begin = display.data() + 1;
  const char* end = display.data() + display.size();
  const auto [p, ec] = std::from_chars(begin, end, number);
  if (ec != std::errc() || p == begin || (p != end && *p != '.')) return false;
  struct stat st {};
  // lstat does not follow links, so a link named X3 fails S_ISSOCK even when it points at a
  // socket.
  if (::lstat((dir / ("X" + std::to_string(number))).c_str(), &st) != 0) return false;
  return S_ISSOCK(st.st_mode) && owners.contains(st.st_uid);
}

}  // namespace

// The verbosity is ignored; the stop token goes to TimedRun with the arguments.
int timeOutFunctuion(const std::string& program, std::chrono::milliseconds limit, int /*verbosity*/,
                     const std::vector<std::string>& args, std::stop_token stop) {
  return TimedRun(program, args, limit, std::move(stop)).status;
}

bool isDisplayActive(const std::string& display, const std::string& auth, const DisplaySearch& search) {
  static constexpr std::string_view kTag = "isDisplayActive::";
  const bool verbose = search.verbosity == 1;
  try {
    // A black screen gets a nudge and then one more check. Answers 25, 10, 25, 10 make four runs:
    // the second check sees black again, nudges, and the loop ends without an active answer.
    for (int pass = 0; pass < 2; ++pass) {
      if (search.stop.stop_requested()) return false;
      const int result =
          timeOutFunctuion(search.probe_path, search.probe_limit, search.verbosity, {"-x", auth, "-d", display}, search.stop);
      if (result == kProbeActive) {
        if (verbose) logger::Println(kTag, " display identified ", display);
        return true;
      }
      if (result == kProbeFailed) {
        if (verbose) logger::Println(kTag, " application failed");
        return false;
      }
      if (result == kProbeBlack) {
        if (verbose) {
          logger::Println(kTag, " application detected black screen");
          logger::Println(kTag, " attempting to move cursor");
        }
        const int nudge = timeOutFunctuion(search.probe_path, search.probe_limit, search.verbosity,
                                           {"-x", auth, "-d", display, "-o", "M"}, search.stop);
        if (nudge != kProbeActive) {
          logger::Println(kTag, " unable to change cursor position");
          return false;
        }
        if (verbose) {
          logger::Println(kTag, " changed cursor position restarting display check");
          logger::Println(kTag, " restarting display check for display ", display);
        }
        continue;
      }
      if (result == RunResult::kTimedOut) {
        if (verbose) logger::Println("isDisplayActive:: function timed out");
        return false;
      }
      if (verbose) logger::Println(kTag, " application closed with exit code ", result);
      return false;
    }
  } catch (const std::exception& e) {
    logger::Println(kTag, e.what());
  }
  return false;
}

std::expected<DisplayEnv, std::string> GetDisplayEnv(const DisplaySearch& search) {
  static constexpr std::string_view kTag = "utils::getDisplayEnv::";
  const bool verbose = search.verbosity == 1;
  const DisplayTable table = getDisplaysIDsAndXAuths(search.verbosity, search.processes);
  if (verbose) logger::Println(kTag, "  parsed display ids and xauths ", table.displays, table.auth_files);
  const auto& owners_of = search.processes.accepted_owners;
  // With no accepted_owners function, only sockets owned by root count.
  const std::set<uid_t> owners = owners_of ? owners_of() : std::set<uid_t>{0};
  // The display with the file and the owner of the server line that named the file, when the
  // probe finds it live with the file the agent reads for it (its own copy for a user's server).
  auto candidate = [&](const std::string& display, const std::string& auth,
                       const ProcessOwner& server) -> std::optional<DisplayEnv> {
    if (!SocketOwnedBy(search.x_socket_dir, display, owners)) return std::nullopt;
    // For root's server this gives `named` unchanged; for a user's server it gives a copy read
    // with that user's rights.
    auto readable = AgentsAuthority(DisplayEnv{display, auth, server.uid, server.gid});
    if (!readable) {
      logger::Println(kTag, " ", readable.error());
      return std::nullopt;
    }
    if (isDisplayActive(display, readable->xauthority, search)) return *readable;
    // Only unlinks a file in the agent's copy folder, so a path named by a root server is left
    // alone. Without this, every pass of the search would leave a copy behind.
    RemoveAuthorityCopy(*readable);
    return std::nullopt;
  };

  // The displays that server lines name are tried first, and the first live one wins outright.
  for (const auto& [display, auth] : table.displays) {
    if (auto found = candidate(display, auth, table.DisplayOwner(display))) return *found;
  }
  if (verbose) logger::Println(kTag, "  iterating display loop to identify display");

  // A file that a server of root's names is tried as root: another user's line naming the same
  // path would find nothing more with fewer rights, and must not make root's display its own.
  std::set<std::string> roots_files;
  // Any file that one of root's server lines names is skipped below for every other owner, so a
  // user's look-alike line cannot turn root's display into its own.
  for (std::size_t f = 0; f < table.auth_files.size(); ++f)
    if (table.AuthFileOwner(f).uid == 0) roots_files.insert(table.auth_files[f]);
  std::optional<DisplayEnv> found;
  // Each file is tried once for each owner and group, since the same file read with the same
  // rights gives the same answer.
  std::set<std::tuple<std::string, uid_t, gid_t>> tried;
  for (std::size_t f = 0; f < table.auth_files.size(); ++f) {
    if (search.stop.stop_requested()) break;
    const std::string& auth = table.auth_files[f];
    const ProcessOwner server = table.AuthFileOwner(f);
    if (server.uid != 0 && roots_files.contains(auth)) continue;
    // The same file read with the same rights gives the same answer.
    if (!tried.emplace(auth, server.uid, server.gid).second) continue;
    bool hit = false;
    for (int i = 0; i < search.scan_count; ++i) {
      const std::string display = ":" + std::to_string(search.scan_first + i);
      auto live = candidate(display, auth, server);
      if (!live) continue;
      if (verbose) logger::Println(kTag, "  got active display for xauth ", auth);
      // A live display found for a later file replaces an earlier one, so the last file with a hit
      // wins and the copy of the earlier hit is dropped.
      if (found) RemoveAuthorityCopy(*found);
      found = std::move(live);
      hit = true;
      break;
    }
    if (!hit && !found && verbose) logger::Println("utils::getDisplayEnv:: ", " error getting active display for xauth ", auth);
  }
  if (found) return *found;
  return std::unexpected("Unable to find any display or xauthority");
}

DisplayEnvResult UpdateDisplayEnv(const DisplaySearch& search, DisplayEnvStore& store) {
  static constexpr std::string_view kTag = "SetLinuxDisplayEnv::";
  try {
    const DisplayEnv current = store.Get();
    auto found = GetDisplayEnv(search);
    if (!found) {
      logger::Println(kTag, "  Error occured in finding display", found.error());
      return DisplayEnvResult::NotFound;
    }
    // The same display and cookie found again keeps the stored file; the new copy goes, unless it
    // is the stored path itself.
    if (SameAuthority(*found, current)) {
      if (found->xauthority != current.xauthority) RemoveAuthorityCopy(*found);
      return DisplayEnvResult::Unchanged;
    }
    // The store points at the new file before the old copy is unlinked, so readers of the store
    // never get a path that is already gone.
    store.Set(*found);
    RemoveAuthorityCopy(current);
    logger::Println(kTag, "  Setting Display & xAuth", found->display, found->xauthority);
    return DisplayEnvResult::Changed;
  } catch (const std::exception& e) {
    logger::Println("SetLinuxDisplayEnv:: Unable to set display, xauthority", e.what());
    return DisplayEnvResult::NotFound;
  }
}

bool SetLinuxDisplayEnv(const DisplaySearch& search, DisplayEnvStore& store) {
  return UpdateDisplayEnv(search, store) == DisplayEnvResult::Changed;
}

// These wrappers use the default DisplaySearch and the process-wide store, with only the verbosity
// and probe path set.
std::expected<DisplayEnv, std::string> GetDisplayEnv(int verbosity, const std::string& probe_path) {
  DisplaySearch search;
  search.verbosity = verbosity;
  search.probe_path = probe_path;
  return GetDisplayEnv(search);
}

DisplayEnvResult UpdateDisplayEnv(int verbosity, const std::string& probe_path) {
  DisplaySearch search;
  search.verbosity = verbosity;
  search.probe_path = probe_path;
  return UpdateDisplayEnv(search);
}

bool SetLinuxDisplayEnv(int verbosity, const std::string& probe_path) {
  return UpdateDisplayEnv(verbosity, probe_path) == DisplayEnvResult::Changed;
}

}  // namespace rc::commonutils::display
