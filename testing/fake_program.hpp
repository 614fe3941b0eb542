#pragma once
// Fake external programs for tests: small shell scripts written into a test's folder, which the
// code under test runs in place of the real program (by path, or first on PATH); and the files
// such programs and tests read and write.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace rc::testing {

// Writes an executable "#!/bin/sh" script at `path` with `body`.
inline std::filesystem::path WriteProgram(const std::filesystem::path& path, const std::string& body) {
  std::filesystem::create_directories(path.parent_path());
  {
    std::ofstream out(path, std::ios::trunc);
    out << "#!/bin/sh\n" << body << "\n";
  }
  ::chmod(path.c_str(), 0755);
  return path;
}

inline std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteAll(const std::filesystem::path& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// A program that notes the descriptors it was started with into `out`, one "N -> target" line
// each, and ends. Python lists them without opening anything but the listing itself, which it
// leaves out; a shell would add descriptors of its own (the script, saved copies of redirected
// ones).
inline std::filesystem::path WriteDescriptorLister(const std::filesystem::path& path, const std::filesystem::path& out) {
  return WriteProgram(path, "exec /usr/bin/python3 -c '\n"
                            "import os, sys\n"
                            "me = \"/proc/%d/fd\" % os.getpid()\n"
                            "lines = []\n"
                            "for n in os.listdir(me):\n"
                            "    try:\n"
                            "        target = os.readlink(me + \"/\" + n)\n"
                            "    except OSError:\n"
                            "        continue\n"
                            "    if target != me:\n"
                            "        lines.append(n + \" -> \" + target + \"\\n\")\n"
                            "with open(sys.argv[1] + \".tmp\", \"w\") as f:\n"
                            "    f.writelines(lines)\n"
                            "os.rename(sys.argv[1] + \".tmp\", sys.argv[1])\n"
                            "' '" + out.string() + "'");
}

// The descriptors a listing of WriteDescriptorLister names, each with what it refers to.
inline std::map<int, std::string> ListedDescriptors(const std::filesystem::path& out) {
  std::map<int, std::string> fds;
  std::istringstream lines(ReadAll(out));
  for (std::string line; std::getline(lines, line);) {
    const auto arrow = line.find(" -> ");
    if (arrow != std::string::npos) fds[std::stoi(line.substr(0, arrow))] = line.substr(arrow + 4);
  }
  return fds;
}

}  // namespace rc::testing
