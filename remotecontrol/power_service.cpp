// Power actions, the run-as-service and restart hand-over files, and the unattended setup.

#include "remotecontrol/power_service.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "internal/JsonHelper/json_writer.hpp"
#include "internal/commonutils/login/login_manager.hpp"
#include "internal/commonutils/process/command_runner.hpp"
#include "remotecontrol/remotecontrolagent.hpp"
#include "remotecontrol/utils/utils.hpp"

namespace rc::agent {

namespace {

namespace fs = std::filesystem;

// An unset HOME gives an empty string, which the hand-over record then carries as its user folder.
std::string Home() {
  const char* home = std::getenv("HOME");
  return home ? home : "";
}

}  // namespace

// Only the last folder of the path is made 0700 here. Folders above it come from
// create_directories with default modes, and its error is ignored because the mkdir that follows
// reports any failure that matters. lstat is used so that a folder that is a symlink shows up as a
// link and fails the folder check below instead of being followed.
std::string WriteHandOverFile(const std::string& path, const std::string& text) {
  const fs::path folder = fs::path(path).parent_path();
  if (folder.empty()) return "no folder in " + path;
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    if (errno != ENOENT) return "folder " + folder.string() + ": " + std::strerror(errno);
    std::error_code ec;
    if (folder.has_parent_path()) fs::create_directories(folder.parent_path(), ec);
    // EEXIST is accepted so that a folder made by someone else between the lstat and this mkdir is
    // still judged by the second lstat rather than failing here.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
      return "mkdir " + folder.string() + ": " + std::strerror(errno);
    }
    if (::lstat(folder.c_str(), &st) != 0) return "folder " + folder.string() + ": " + std::strerror(errno);
  }
  // The file holds the session key: a folder someone else controls could hand it to them.
  if (!S_ISDIR(st.st_mode)) return folder.string() + " is not a folder";
  // The owner is compared with the effective user id, the one that owns what this process creates.
  if (st.st_uid != ::geteuid()) return folder.string() + " belongs to another user";
  return utils::WriteFile(text, path);
}

void RemoteControlAgent::handlePower(const std::string& action) {
  constexpr const char* tag = "RemoteControlAgent::handlePower:";
  // Every action counts as a use of the feature before it is dispatched, even one that matches
  // none of the branches below and so does nothing else.
  ReportFeature("5", "power_command");
  const bool ras = start_.options.sessionType == "ras";
  // In a "ras" session the restart is not carried out here; the local user is shown the reboot
  // dialog instead.
  if (action == "Restart" && ras) {
    logger::Println(tag, std::string("Restart received prompting dialog box"));
    WriteUiLine(encoder_.PipeDialogPrompt("rebootPc"));
  } else if (action == "Restart") {
    logger::Println(tag, std::string("Restart received restarting computer"));
    // Sent before the restart so the gateway learns why the connection is about to drop.
    WriteString("FWD CONN_LOST_REASON TECH_REBOOT\n");
    commonutils::login::PcRestart("Reboot");
  } else if (action == "PowerOff") {
    logger::Println(tag, std::string("ShutDown received"));
    commonutils::login::PcRestart("PowerOff");
  } else if (action == "Logout") {
    logger::Println(tag, std::string("Logout received"));
    commonutils::login::LockLogoutActiveUsers("Logout");
  } else if (action == "Lock") {
    logger::Println(tag, std::string(" lock user"));
    commonutils::login::LockLogoutActiveUsers("Lock");
  } else if (action == "Service") {
    logger::Println(tag, std::string("Run as Service received"));
    WriteUiLine(encoder_.PipeDialogPrompt("runAsService"));
  }
}

// Returns either the version with an empty error, or an empty version with the error.
std::pair<std::string, std::string> RemoteControlAgent::versionChecker() const {
  auto [version, err] = common_.VersionChecker(Paths().versionFile);
  if (!err.empty()) return {"", err};
  return {version, ""};
}

// The restart record has "-1" as its version and an empty group. The service record has the
// agent's version when the version file yields one, else also "-1". Both restart flags take the
// same value, and the authentication fields are never set, so they are written as empty strings.
std::string RemoteControlAgent::HandOverRecord(bool restart, const std::string& email) const {
  const commonutils::SettingsJson s = CurrentSettings();
  commonutils::ServiceJson record;
  record.Email = email;
  record.Version = "-1";
  if (!restart) {
    if (auto [version, err] = versionChecker(); err.empty()) record.Version = version;
  }
  record.UsrDir = Home();
  record.IsRestart = restart;
  record.Key = s.Key;
  record.ClientID = s.ClientID;
  record.PrimaryGateway = s.PrimaryGateway;
  record.SecondaryGateway = s.SecondaryGateway;
  record.Port = s.Port;
  record.IsSSL = s.IsSSL;
  record.WebSocketUrlStr = s.WebSocketUrlStr;
  record.WebServerName = s.WebServerName;
  record.IsReboot = restart;
  record.Group = restart ? "" : s.Group;
  return jsonhelper::WriteCompact(commonutils::ToJson(record));
}

void RemoteControlAgent::createjson(const std::string& email) {
  constexpr const char* tag = "RemoteControlAgent::Createjson::";
  commonutils::process::RunOptions run;
  run.timeout = timing_.system.serviceStartLimit;
  run.stop = session_.get_token();  // nobody answers a password prompt for a session that ended
  // pkexec runs the run-as-service script with the application path and "user". Any non-zero
  // status, such as a refused or failed start, returns here before a hand-over file is written.
  const commonutils::process::RunResult r = commonutils::process::RunProcess(
      {timing_.system.pkexec, Paths().runAsServiceScript, start_.options.applicationPath, "user"}, run);
  if (r.status != 0) {
    logger::Println(tag, std::string(" error launching run as service "), r.error);
    return;
  }
  // Reached only after the service start succeeded, so the service record never exists without it.
  if (auto err = WriteHandOverFile(timing_.system.serviceHandOver, HandOverRecord(false, email)); !err.empty()) {
    logger::Println(tag, std::string(" error writing service json "), err);
    return;
  }
  logger::Println(tag, std::string(" Service Json Created"));
}

// Unlike createjson this starts no process; it only writes the restart record, using the startup
// email.
void RemoteControlAgent::createServiceJson() {
  constexpr const char* tag = "RemoteControlAgent::CreateServiceJson::";
  logger::Println(tag, std::string("Creating Restart Json"));
  const std::string record = HandOverRecord(true, start_.arguments.email);
  if (auto err = WriteHandOverFile(timing_.system.restartHandOver, record); !err.empty()) {
    logger::Println(tag, std::string(" error writing restart json "), err);
  }
}

void RemoteControlAgent::handleVKSSetup(const std::string& address) {
  // On the task the local user's answer started: the session's end stops it.
  const SetupOutcome outcome =
      RunUnattendedSetup(address, debianPackage_.load(), timing_.system, common_, session_.get_token());
  // Blocks until the setup ends or the session's token stops it, then maps the outcome to at most
  // one status line for the viewer.
  switch (outcome) {
    case SetupOutcome::AlreadyConfigured: WriteString(encoder_.EncodeConfigureVksStatus("ALREADY_CONFIGURED")); break;
    case SetupOutcome::Installed: WriteString(encoder_.EncodeConfigureVksStatus("INSTALLATION_SUCCESS")); break;
    case SetupOutcome::InstallFailed: WriteString(encoder_.EncodeConfigureVksStatus("INSTALLATION_FAILED")); break;
    case SetupOutcome::DownloadFailed: break;  // the viewer hears nothing of a failed download
    case SetupOutcome::Stopped: break;  // the session has ended
  }
}

}  // namespace rc::agent
