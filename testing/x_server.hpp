#pragma once
// A private X server for tests: Xvfb (or another server binary taking the same arguments) on a
// free display number, with its own MIT-MAGIC-COOKIE-1 authority file. Stopped and reaped by the
// destructor.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/temp_dir.hpp"

namespace rc::testing {

struct XServerOptions {
  std::string binary = "/usr/bin/Xvfb";
  int width = 1920;
  int height = 1080;
  int depth = 24;
  // Replaces the "-screen 0 WxHxD" arguments when not empty (for servers that take a config).
  std::vector<std::string> screen_args;
  std::vector<std::string> extra_args;  // e.g. {"-extension", "MIT-SHM"}
};

// Removes the socket and lock file of display `number` that X server `server` left behind: one
// that was killed outright cannot remove them, and they would keep the number from every later
// server on this machine. Those of a server that took the number since stay: the lock file only
// goes while it names `server`, the socket only while no server listens on it.
void RemoveServerFiles(int number, pid_t server);

class XServer {
 public:
  explicit XServer(XServerOptions options = {});
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  int number() const { return number_; }
  std::string display() const { return ":" + std::to_string(number_); }
  std::string auth_file() const { return auth_file_.string(); }
  pid_t pid() const { return pid_; }
  // {"DISPLAY=:N", "XAUTHORITY=<file>"} for child processes.
  std::vector<std::string> env() const;

  // Runs a program (xdotool, xrandr, ...) against this server; returns its exit status.
  int Run(const std::vector<std::string>& argv) const;

 private:
  bool TryStart(const XServerOptions& options, int number);

  TempDir dir_;
  std::filesystem::path auth_file_;
  int number_ = -1;
  pid_t pid_ = -1;
};

}  // namespace rc::testing
