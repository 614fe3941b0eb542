// The unattended-access package: download into a private folder, extraction, installation.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "internal/commonutils/files/errno_text.hpp"
#include "internal/commonutils/process/command_runner.hpp"
#include "internal/commonutils/user/session_paths.hpp"
#include "internal/logger/logger.hpp"
#include "internal/logger/outside_value.hpp"
#include "remotecontrol/power_service.hpp"

namespace rc::agent {

namespace {

namespace fs = std::filesystem;

constexpr const char* kUnattendedSetupTag = "RemoteControlAgent::handleVKSSetup::";

using commonutils::files::ErrnoText;

// Any stat failure, including a denied lookup, reads as absent, so both configuration checks below
// treat an unreadable file as not configured.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Joins with single spaces and no leading or trailing one: {"a", "-i", "b"} gives "a -i b", and an
// empty list gives "".
std::string Joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// Made as the session's: an end that skips this destructor removes it too.
struct PrivateFolder {
  fs::path path;
  // An empty path means MakeSessionFolder never succeeded, so there is nothing to remove. The
  // error_code overload keeps remove_all from throwing out of a destructor. The path is handed to
  // ForgetSessionPath only after the removal.
  ~PrivateFolder() {
    if (path.empty()) return;
    std::error_code ec;
    fs::remove_all(path, ec);
    commonutils::user::ForgetSessionPath(path.string());
  }
};

}  // namespace

// The outcome is AlreadyConfigured when the configuration file exists before any work. Otherwise
// it is Stopped whenever the stop token is set after a failed download or at the end. Otherwise it
// is Installed or InstallFailed, depending only on whether the configuration file exists
// afterwards; the installer's exit status is only logged.
SetupOutcome RunUnattendedSetup(const std::string& requested, bool debianPackage, const SystemLocations& where,
                                const commonutils::Commonutilities& common, std::stop_token stop) {
  // This command line is only logged, with a fixed package name; the argv that actually runs is
  // built later from the real package path in the private folder.
  const std::vector<std::string> shown =
      debianPackage ? std::vector<std::string>{where.dpkg, "-i", "QuvoTandor.deb"} : std::vector<std::string>{"./install.bin"};
  logger::Println("", Joined(shown));
  if (Exists(where.unattendedConfig)) {
    logger::Println(kUnattendedSetupTag, std::string("  system is already configured"));
    return SetupOutcome::AlreadyConfigured;
  }
  const std::string address = requested.starts_with("https://") ? requested : "https://" + requested;
  logger::Println("", logger::Outside(address));

  // A folder of this run only, 0700: nobody else can plant or swap the package or its files.
  PrivateFolder folder;
  const auto made =
      commonutils::user::MakeSessionFolder((fs::path(where.setupWorkRoot) / "QuvoTandor-setup.XXXXXX").string(), "private folder");
  if (!made) {
    logger::Println(kUnattendedSetupTag, std::string(" error installing package "), made.error());
    return SetupOutcome::InstallFailed;
  }
  // The path is set only after MakeSessionFolder succeeds, so from here on every return, including
  // the early download failure, removes the folder and everything downloaded or extracted into it.
  folder.path = *made;
  const fs::path package = folder.path / (debianPackage ? "QuvoTandor.deb" : "QuvoTandor.zip");

  // The download is capped at maxPackageBytes and can be cut short by the stop token. A non-empty
  // string means failure, and the stop token alone decides whether that counts as Stopped or as a
  // download failure.
  if (auto err = common.DownloadFile(package.string(), address, {where.maxPackageBytes, stop}); !err.empty()) {
    logger::Println(kUnattendedSetupTag, std::string("  error downloading application"));
    logger::PrintError(err);
    return stop.stop_requested() ? SetupOutcome::Stopped : SetupOutcome::DownloadFailed;
  }

  commonutils::process::RunOptions run;
  run.timeout = where.installLimit;
  // A stop (or the limit) ends the installer and everything of its process group: SIGTERM, the
  // grace, SIGKILL.
  run.stop = stop;
  run.stop_grace = where.installStopGrace;
  run.merge_stderr = true;
  // stderr is merged into stdout, and the captured output is capped at 64 KiB.
  run.max_output = 64 * 1024;
  std::vector<std::string> argv;
  std::string refused;
  // For the archive, each step runs only if the previous one succeeded. The first failure fills
  // `refused`, and argv stays empty, so nothing is run.
  if (debianPackage) {
    argv = {where.dpkg, "-i", package.string()};
  } else {
    const fs::path files = folder.path / "files";
    const fs::path installer = files / "install.bin";
    struct stat st {};
    if (::mkdir(files.c_str(), 0700) != 0) {
      refused = ErrnoText("mkdir");
    } else if (const ExtractResult extracted =
                   ReadZip(package.string(), files.string(), {.maxBytes = where.maxExtractedBytes, .stop = stop});
               !extracted.ok()) {
      // A partial extraction is never run.
      refused = extracted.error.empty() ? std::to_string(extracted.failed) + " archive entries refused or failed"
                                        : extracted.error;
    } else if (::lstat(installer.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      // lstat does not follow links, so an archive entry named install.bin that is a link or a
      // folder fails S_ISREG and is never chmodded or run.
      refused = "no install.bin in the archive";
    } else if (::chmod(installer.c_str(), 0700) != 0) {
      refused = ErrnoText("chmod install.bin");
    } else {
      argv = {installer.string()};
      // The installer runs inside the extracted folder, so relative paths in it resolve against
      // the archive's files.
      run.cwd = files.string();
    }
  }
  if (!refused.empty()) {
    logger::Println(kUnattendedSetupTag, std::string(" error installing package "), refused);
  } else if (!stop.stop_requested()) {
    const commonutils::process::RunResult r = commonutils::process::RunProcess(argv, run);
    if (r.status != 0) logger::Println(kUnattendedSetupTag, std::string(" error installing package "), r.error, r.status);
  }
  // The stop is checked again before the configuration, so a stop during installation returns
  // Stopped even if the installer already wrote the file.
  if (stop.stop_requested()) {
    logger::Println(kUnattendedSetupTag, std::string(" setup stopped with the session"));
    return SetupOutcome::Stopped;
  }
  // Success is judged by the configuration file alone: an installer that exits nonzero but writes
  // it still counts as Installed.
  if (Exists(where.unattendedConfig)) {
    logger::Println(kUnattendedSetupTag, std::string("vks  system is configured"));
    return SetupOutcome::Installed;
  }
  logger::Println(kUnattendedSetupTag, std::string("vks  system is  conf failed"));
  return SetupOutcome::InstallFailed;
}

}  // namespace rc::agent
