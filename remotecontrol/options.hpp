#pragma once
// The agent's command-line options: "-name value", "-name=value" (one or two dashes), a bare
// boolean, "-h"/"-help" for the usage. Parsing stops at the first argument that is not an option
// or after "--".

#include <string>
#include <vector>

namespace rc::agent {

struct Options {
  std::string productType = "true";
  std::string isRolechange = "0";
  std::string isDemoSession = "false";
  std::string email = "Guest";
  std::string version = "64";
  std::string sessionType = "normal";
  std::string applicationPath;
  std::string isDemoTech = "false";
  bool isReboot = false;
};

struct ParseOutcome {
  Options options;
  // -1: go on with the options; otherwise end the process with this status after printing.
  int exitStatus = -1;
  std::string out;  // for standard output (the usage asked for)
  std::string err;  // for standard error (what was wrong, and the usage)
};

ParseOutcome ParseArgs(const std::vector<std::string>& args, const std::string& program = "rcagent");
std::string Usage(const std::string& program);

// "1", "t", "T", "TRUE", "true", "True" are true; "0", "f", "F", "FALSE", "false", "False" are
// false; anything else does not read.
bool ParseBoolStrict(const std::string& text, bool& value);
// The operating mode: true (UI mode) only for the true spellings.
bool IsUiMode(const std::string& productType);
// "linux-arm" for the versions "arm" and "arm64", else "linux".
std::string OsType(const std::string& version);

}  // namespace rc::agent
