#pragma once
// Run-as-service hand-over files and the unattended-access setup: fixed system places as
// settings (tests point them at a temporary folder), the hand-over file writer, and the
// download, extraction and installation of the unattended-access package.

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>

#include "internal/commonutils/commonutilities.hpp"
#include "remotecontrol/package_archive.hpp"

namespace rc::agent {

// An installer stopped in the middle (a dpkg run) is given this long to end cleanly. The agent
// gives the session's tasks 5 s after the session before it ends whatever they do; within them
// the setup's task must also kill what is left, reap it and remove its private folder, so the
// grace leaves 2 s of those 5 s.
inline constexpr std::chrono::milliseconds kInstallerStopGrace{std::chrono::seconds(3)};

struct SystemLocations {
  // Present once the product is set up for unattended access.
  std::string unattendedConfig = "/etc/QuvoTandor/tandor.conf";
  // Hand-over file written when the local user lets the agent go on as a service.
  std::string serviceHandOver = "/tmp/QuvoTandor/change";
  // Hand-over file written before a restart the local user confirmed.
  std::string restartHandOver = "/usr/local/.quvotandor/temp/change";
  // Each setup makes a private folder of its own here and removes it afterwards.
  std::string setupWorkRoot = "/tmp";
  // A page whose address holds secrets is handed to the opener in a private folder of its own in
  // the opener's user's home, or here when the home cannot take it: the opener's user must be able
  // to reach this folder and to make and remove entries of its own in it (as in the machine's
  // temporary folder).
  std::string pageRoot = "/tmp";
  std::string dpkg = "dpkg";
  std::string pkexec = "pkexec";
  std::chrono::milliseconds installLimit{std::chrono::minutes(15)};
  // What the installer has after SIGTERM, at the session's end or the limit, before SIGKILL.
  std::chrono::milliseconds installStopGrace{kInstallerStopGrace};
  // The package's length, and what its files may take in all once unpacked.
  std::uint64_t maxPackageBytes = commonutils::kMaxDownloadBytes;
  std::uint64_t maxExtractedBytes = kMaxExtractedBytes;
  // pkexec waits for the local user's password.
  std::chrono::milliseconds serviceStartLimit{std::chrono::minutes(10)};
};

// Writes a hand-over file: its folder is made 0700 when missing and must be a real folder owned
// by this process's user; the file is replaced whole, 0600, never through a symlink. An empty
// text on success, else what failed.
std::string WriteHandOverFile(const std::string& path, const std::string& text);

// Stopped: the session ended first; the viewer is told nothing.
enum class SetupOutcome { AlreadyConfigured, Installed, InstallFailed, DownloadFailed, Stopped };

// The whole unattended setup: the package of `address` (https), a Debian package or an archive
// with "install.bin", installed from a private folder that is removed afterwards. `stop` ends
// the download, the extraction and the installer (its whole process group) early.
SetupOutcome RunUnattendedSetup(const std::string& address, bool debianPackage, const SystemLocations& where,
                                const commonutils::Commonutilities& common, std::stop_token stop = {});

}  // namespace rc::agent
