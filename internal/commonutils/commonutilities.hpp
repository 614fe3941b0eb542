#pragma once
// The agent's system facts and system operations, filled once at start and passed by value.

#include <cstdint>
#include <expected>
#include <map>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "internal/commonutils/settings.hpp"

namespace rc::commonutils {

// Programs this record runs by absolute path (replaceable in tests).
struct SystemTools {
  std::string dpkg = "/usr/bin/dpkg";
  std::string lsb_release = "/usr/bin/lsb_release";
  std::string arch = "/usr/bin/arch";
  std::string timeout = "timeout";
  // Found on the search path.
  std::string bash = "bash";
  std::string xdg_settings = "xdg-settings";
  std::string xdg_open = "xdg-open";
};

struct LSBDetails {
  std::string id;
  std::string description;
  std::string release;
  std::string architecture;  // "64", "arm", "arm64" or "32"
  bool isDebian = false;
};

// The most a download takes: a longer answer is refused and nothing of it is kept.
inline constexpr std::uint64_t kMaxDownloadBytes = std::uint64_t{256} << 20;

struct DownloadLimits {
  std::uint64_t maxBytes = kMaxDownloadBytes;
  // Ends the transfer early, within about a second.
  std::stop_token stop;
};

// The quick-launch options and the GNOME program each one starts.
const std::vector<std::pair<std::string, std::string>>& QuickLaunchTable();

struct Commonutilities {
  std::string UserAgent;
  std::string AgentVersion;
  std::string ExitMessage;
  bool IsTestServer = false;
  bool IsTandorAgent = false;
  std::map<int, int> protocolMonitorMap;
  std::vector<std::string> QuickLaunchOpts;
  SystemTools Tools;

  // Settings file.
  // The record (perhaps partly filled) and what went wrong, empty on success.
  std::pair<SettingsJson, std::string> LoadSettings(const std::string& path) const;
  void CreateSettingsJSON(const std::string& path, const std::string& key, const std::string& port,
                          const std::string& primaryGateway, const std::string& secondaryGateway,
                          const std::string& clientID, const std::string& webServerName, const std::string& authKey,
                          const std::string& group, const std::string& authType) const;

  // Version file: the version, or "1.0.0.0" together with what went wrong.
  std::pair<std::string, std::string> VersionChecker(const std::string& path) const;

  LSBDetails ReadLSBDetails() const;
  std::string GenerateUserAgent(const std::string& sessionType, const std::string& version) const;
  // `desktop` is the value of XDG_CURRENT_DESKTOP.
  std::vector<std::string> CheckQuickLaunchOptions(const std::string& desktop) const;

  // Downloads `url` into `path`; an empty text on success. The target is replaced only by a
  // whole answer within the limits; otherwise nothing of the answer stays.
  std::string DownloadFile(const std::string& path, const std::string& url, const DownloadLimits& limits = {}) const;

  // Writes one complete line to a pipe of the desktop UI program; true when written within 1 s.
  bool WritePipe(const std::string& message, const std::string& pipePath) const;

  // Asks the kernel for SIGHUP when the parent process dies; an empty text on success.
  std::string SetParentDeathSignal() const;
  std::expected<std::string, std::string> DecodeURL(std::string_view text) const;
  std::pair<bool, std::string> IsFileExists(const std::string& path) const;
};

// Standalone forms used where no record is at hand.
std::pair<bool, std::string> IsFileExists(const std::string& path);
std::expected<std::string, std::string> PathUnescape(std::string_view text);

}  // namespace rc::commonutils
