/*
 * Gathers distribution details through lsb_release and arch, builds the user-agent text from them,
 * and probes which GNOME tools are installed. GenerateUserAgent calls ReadLSBDetails each time, so
 * each user agent runs the external programs again. CheckQuickLaunchOptions does nothing outside
 * GNOME. Inside GNOME it starts each program of QuickLaunchTable under timeout and keeps those
 * whose result does not report 127.
 */
#include <algorithm>

#include "internal/commonutils/commonutilities.hpp"
#include "internal/commonutils/process/command_runner.hpp"
#include "internal/commonutils/process/run_with_timeout.hpp"
#include "internal/logger/logger.hpp"

namespace rc::commonutils {

using process::RunOptions;
using process::RunProcess;
using process::RunResult;
using process::RunWithTimeout;

namespace {
constexpr const char* kLsbTag = "CommonUtils::ReadLSBDetails::";
constexpr const char* kQuickTag = "RemoteControlAgent::quickLaunchOptions::";
// The platform word of the user-agent text.
constexpr const char* kPlatformWord = "X11";
}  // namespace

// A function-local static is built once, on the first call. Its order is the order of the names
// CheckQuickLaunchOptions returns.
const std::vector<std::pair<std::string, std::string>>& QuickLaunchTable() {
  static const std::vector<std::pair<std::string, std::string>> table = {
      {"Terminal", "gnome-terminal"},
      {"SystemMonitor", "gnome-system-monitor"},
      {"PowerStatistics", "gnome-power-statistics"},
      {"SystemHelp", "gnome-help"},
      {"Software", "gnome-software"},
      {"CharacterMap", "gnome-character-map"},
      {"SystemContacts", "gnome-contacts"},
      {"ImageMounter", "gnome-disk-image-mounter"},
      {"SessionProperty", "gnome-session-properties"},
      {"SystemDisk", "gnome-disks"},
      {"LanguageSelector", "gnome-language-selector"},
      {"SystemLog", "gnome-system-log"},
      {"FileShareProperty", "gnome-file-share-properties"},
  };
  return table;
}

LSBDetails Commonutilities::ReadLSBDetails() const {
  LSBDetails d;
  // dpkg only sets isDebian. A stat error other than a missing file returns true with error text,
  // and that counts as absent here.
  const auto [dpkg, dpkgErr] = IsFileExists(Tools.dpkg);
  if (dpkg && dpkgErr.empty()) {
    d.isDebian = true;
    logger::Println(kLsbTag, std::string(" system is type debian"));
  }
  const auto [lsb, lsbErr] = IsFileExists(Tools.lsb_release);
  // Without lsb_release, a fixed record is returned and d is dropped, so isDebian is false even
  // when dpkg exists.
  if (!lsb || !lsbErr.empty()) return {"Linux", "", "", "64", false};

  // A failed distribution query gives an empty text; only the machine name falls back to x86_64.
  d.id = RunWithTimeout(Tools.lsb_release, {"-is"}, "");
  d.description = RunWithTimeout(Tools.lsb_release, {"-ds"}, "");
  d.release = RunWithTimeout(Tools.lsb_release, {"-rs"}, "");
  // The tests show the outcomes: an arch that fails gives "64", and one that outlasts the time
  // limit gives "32".
  const std::string machine = RunWithTimeout(Tools.arch, {});
  logger::Println(kLsbTag, std::string(" system architecture is "), machine);
  logger::Println(kLsbTag, std::string(" system os is "), d.description);
  // Order matters: "aarch64" holds no "arm" and so reaches the arm64 branch, "armv7l" gives arm,
  // and anything else, such as i686, gives 32.
  if (machine == "x86_64") {
    d.architecture = "64";
  } else if (machine.find("arm") != std::string::npos) {
    d.architecture = "arm";
  } else if (machine.find("aarch") != std::string::npos) {
    d.architecture = "arm64";
  } else {
    d.architecture = "32";
  }
  return d;
}

std::string Commonutilities::GenerateUserAgent(const std::string& sessionType, const std::string& version) const {
  const LSBDetails d = ReadLSBDetails();
  std::string ua = d.id + "/" + d.release + " {unknown; " + d.architecture + "} LinuxAgent/" + version + " {" +
                   kPlatformWord + ", " + sessionType + "}";
  // Strips newlines from the whole text, including any in the arguments, so "ras\n" becomes "ras".
  std::erase(ua, '\n');
  return ua;
}

std::vector<std::string> Commonutilities::CheckQuickLaunchOptions(const std::string& desktop) const {
  logger::Println(kQuickTag, std::string(" Checking Quick Launch Options"));
  logger::Println(kQuickTag, std::string(" running gnome check cmd "));
  logger::Println(kQuickTag, std::string(" session is type "), desktop);
  logger::Println(kQuickTag, std::string(" gnome check cmd done"));
  std::vector<std::string> found;
  // A case-sensitive substring test, so "ubuntu:GNOME" counts and "gnome" does not.
  if (desktop.find("GNOME") == std::string::npos) {
    logger::Println(kQuickTag, std::string(" NOT GNOME : dont show options"));
    return found;
  }
  logger::Println(kQuickTag, std::string(" Agent is using GNOME"));
  for (const auto& [option, program] : QuickLaunchTable()) {
    RunOptions options;
    options.timeout = std::chrono::seconds(2);
    // timeout stops the program after 0.002 seconds. Exit 124 (killed while running) or 0 counts
    // as installed; only error text containing "127" means not found.
    const RunResult r = RunProcess({Tools.timeout, "0.002s", program}, options);
    if (r.error.find("127") != std::string::npos) {
      logger::Println(kQuickTag, std::string(" Not found : "), option);
      continue;
    }
    found.push_back(option);
  }
  logger::Println(kQuickTag, found);
  return found;
}

}  // namespace rc::commonutils
