/*
 * SetPath builds a PathLayout from the session type, the application directory and whether the
 * agent runs with its UI. InstallPaths stores one layout in a function-local static, and Paths
 * returns a reference to that same object. Without the UI only "vqm" fills any field, and it roots
 * them at the application directory. With the UI, "normal" roots every path at the application
 * directory except the two pipes, "ras" and "distara" use fixed absolute paths, and any other type
 * takes a fixed default. The stored layout is read and written without a lock, so InstallPaths
 * must run before any task calls Paths.
 */
#include "remotecontrol/params.hpp"

namespace rc::agent {

PathLayout SetPath(const std::string& sessionType, const std::string& app, bool uiMode) {
  PathLayout p;
  // In headless mode, any session type other than "vqm" returns a default-constructed layout, so
  // every field is an empty string.
  if (!uiMode) {
    if (sessionType == "vqm") {
      p.settingsFile = app + "/data/ktqsettings.json";
      p.processLogDir = app + "/logs";
      p.auditLogDir = app + "/logs";
      // The headless branch never sets uiProgram, versionFile, either pipe, approvalConfig or
      // runAsServiceScript.
      p.displayProbe = app + "/bin/panelcheck";
    }
    return p;
  }
  // The match is exact and case-sensitive, so "Normal" falls through to the final else. Only
  // "normal" and "ras" set approvalConfig and runAsServiceScript; the other branches leave both
  // empty.
  if (sessionType == "normal") {
    p.settingsFile = app + "/.quvotandor/QuvoTandor/bin/Settings.json";
    p.processLogDir = app + "/.quvotandor/QuvoTandor/Logs";
    p.auditLogDir = app + "/.quvotandor";
    p.uiProgram = app + "/.quvotandor/QuvoTandor/bin/main";
    p.displayProbe = app + "/.quvotandor/QuvoTandor/bin/panelcheck";
    p.versionFile = app + "/.quvotandor/version";
    // The pipes sit at a fixed location even though every other "normal" path follows the
    // application directory.
    p.uiToAgentPipe = "/tmp/QuvoTandor/myfifo";
    p.agentToUiPipe = "/tmp/QuvoTandor/Status";
    p.approvalConfig = app + "/.quvotandor/QuvoTandor/bin/tandor.conf";
    p.runAsServiceScript = app + "/.quvotandor/QuvoTandor/Service/runasservice.sh";
  } else if (sessionType == "ras") {
    // From here on the paths are absolute, so the application directory is ignored for these
    // types.
    p.settingsFile = "/usr/local/.quvotandor/QuvoTandor/bin/Settings.json";
    p.processLogDir = "/usr/local/.quvotandor/QuvoTandor/Logs";
    p.auditLogDir = "/usr/local/.quvotandor";
    p.uiProgram = "/usr/local/.quvotandor/QuvoTandor/bin/QuvoTandor";
    p.displayProbe = "/usr/local/.quvotandor/QuvoTandor/bin/panelcheck";
    p.versionFile = "/usr/local/.quvotandor/version";
    p.uiToAgentPipe = "/usr/local/.quvotandor/temp/myfifo";
    p.agentToUiPipe = "/usr/local/.quvotandor/temp/Status";
    p.approvalConfig = "/usr/local/.quvotandor/QuvoTandor/bin/tandor.conf";
    p.runAsServiceScript = "/usr/local/.quvotandor/QuvoTandor/Service/runasservice.sh";
  } else if (sessionType == "distara") {
    p.settingsFile = "/etc/Distara/Settings.json";
    p.processLogDir = "/var/log/Distara";
    p.auditLogDir = "/var/log";
    p.uiProgram = "/usr/local/Distara/bin/Distara";
    p.displayProbe = "/usr/local/Distara/bin/panelcheck";
    p.versionFile = "/usr/local/Distara/version";
    p.uiToAgentPipe = "/usr/local/Distara/temp/myfifo";
    p.agentToUiPipe = "/usr/local/Distara/temp/Status";
  } else {
    p.settingsFile = "/etc/QuvoTandor/Settings.json";
    p.processLogDir = "/var/log/QuvoTandor";
    p.auditLogDir = "/var/log";
    p.uiProgram = "/usr/local/QuvoTandor/bin/QuvoTandor";
    p.displayProbe = "/usr/local/QuvoTandor/bin/panelcheck";
    p.versionFile = "/usr/local/QuvoTandor/version";
    p.uiToAgentPipe = "/usr/local/QuvoTandor/temp/myfifo";
    p.agentToUiPipe = "/usr/local/QuvoTandor/temp/Status";
  }
  return p;
}

namespace {
// The static is built on the first call, so Paths works before InstallPaths and then returns an
// all-empty layout.
PathLayout& Installed() {
  static PathLayout layout;
  return layout;
}
}  // namespace

// This replaces the whole layout in place, so a reference taken earlier from Paths sees the new
// values.
void InstallPaths(PathLayout layout) { Installed() = std::move(layout); }
const PathLayout& Paths() { return Installed(); }

}  // namespace rc::agent
