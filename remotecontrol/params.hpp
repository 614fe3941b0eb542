#pragma once
// The path layout: the files and directories the agent uses, chosen once at start-up from the
// operating mode, the session type and the application directory.

#include <string>

namespace rc::agent {

struct PathLayout {
  std::string settingsFile;
  std::string processLogDir;
  std::string auditLogDir;
  std::string uiProgram;
  std::string displayProbe;
  std::string versionFile;
  std::string uiToAgentPipe;  // "myfifo"
  std::string agentToUiPipe;  // "Status"
  std::string approvalConfig;
  std::string runAsServiceScript;

  bool operator==(const PathLayout&) const = default;
};

inline constexpr const char* kProcessLogName = "ktq.log";
inline constexpr const char* kAuditLogName = "quvoKTQSessionAudit.log";

PathLayout SetPath(const std::string& sessionType, const std::string& applicationPath, bool uiMode);

// The process-wide layout: set once before any task starts, read afterwards.
void InstallPaths(PathLayout layout);
const PathLayout& Paths();

}  // namespace rc::agent
