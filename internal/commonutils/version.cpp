/*
 * Reads the agent's version from a text file. The version is the text after the first "=" on the
 * first line that begins with AGENT_VERSION, up to any second "=". Lines are read with a length
 * bound. On every failure the default version comes back with an error text, so the caller always
 * has a version to use.
 */
#include <cstring>
#include <iterator>

#include "internal/commonutils/commonutilities.hpp"
#include "internal/commonutils/files/in_file.hpp"
#include "internal/logger/logger.hpp"

namespace rc::commonutils {

using files::InFile;

namespace {
constexpr const char* kDefaultVersion = "1.0.0.0";
constexpr std::size_t kMaxLine = 64 * 1024;
// Reads one line, stopping (with more than kMaxLine characters) at an overlong one.
bool ReadLine(std::istream& in, std::string& line) {
  line.clear();
  std::istreambuf_iterator<char> it(in), end;
  if (it == end) return false;
  for (; it != end; ++it) {
    if (*it == '\n') {
      // Consumes the newline, since the iterator only looks at a character until it is advanced.
      // Without this, the next call would stop at once on the same newline and return empty lines
      // forever.
      ++it;
      return true;
    }
    line += *it;
    if (line.size() > kMaxLine) return true;
  }
  return true;
}

}  // namespace

std::pair<std::string, std::string> Commonutilities::VersionChecker(const std::string& path) const {
  logger::Println("RemoteControlAgent::versionChecker::", std::string(" started version Checker"));
  InFile in(path);
  if (!in) return {kDefaultVersion, "open " + path + ": " + std::strerror(errno)};
  std::string line;
  while (ReadLine(in, line)) {
    if (line.size() > kMaxLine) return {kDefaultVersion, "version file line too long"};
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.starts_with("AGENT_VERSION")) continue;
    const auto first = line.find('=');
    if (first == std::string::npos) return {kDefaultVersion, "version line without \"=\""};
    const auto second = line.find('=', first + 1);
    // For example, "AGENT_VERSION=2.1=x" gives "2.1". With no second "=", the rest of the line is
    // taken, and an empty value is returned as it is.
    std::string version = line.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
    logger::Println("main::versionChecker::", std::string(" Agent Version is "), version);
    return {version, ""};
  }
  if (in.bad()) return {kDefaultVersion, "read " + path + ": " + std::strerror(errno)};
  // Also reached when the file opens and reads fine but has no AGENT_VERSION line.
  return {kDefaultVersion, "File Not Found"};
}

}  // namespace rc::commonutils
