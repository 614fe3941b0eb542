#include "testing/x_server.hpp"

#include "testing/child_process.hpp"
#include "testing/wait.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <stdexcept>

namespace rc::testing {

namespace {

std::string RandomCookie() {
  std::random_device rd;
  std::string hex;
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 32; ++i) hex += kHex[rd() % 16];
  return hex;
}

// The process an X lock file names (its pid as decimal text), or -1.
pid_t LockHolder(const std::string& lock) {
  std::ifstream in(lock);
  long pid = -1;
  if (!(in >> pid) || pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return -1;
  return static_cast<pid_t>(pid);
}

// Whether `path` is a socket file no one listens on any more.
bool NobodyListens(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  path.copy(addr.sun_path, path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Non-blocking: a server that is stopped with a full backlog gives EAGAIN, not a wait.
  const bool refused =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 && errno == ECONNREFUSED;
  ::close(fd);
  return refused;
}

}  // namespace

XServer::XServer(XServerOptions options) : auth_file_(dir_.path() / "xauth") {
  std::random_device rd;
  const int base = 200 + static_cast<int>(rd() % 600);
  for (int attempt = 0; attempt < 40; ++attempt) {
    if (TryStart(options, base + attempt * 7)) return;
  }
  throw std::runtime_error("could not start " + options.binary);
}

bool XServer::TryStart(const XServerOptions& options, int number) {
  const std::string display = ":" + std::to_string(number);
  if (access(("/tmp/.X11-unix/X" + std::to_string(number)).c_str(), F_OK) == 0) return false;
  ::unlink(auth_file_.c_str());
  const pid_t xauth = SpawnChild({"/usr/bin/xauth", "-q", "-f", auth_file_.string(), "add", display, ".", RandomCookie()});
  if (xauth < 0 || WaitChild(xauth) != 0) throw std::runtime_error("xauth failed");

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::vector<std::string> argv = {options.binary, display, "-displayfd", std::to_string(fds[1]),
                                   "-nolisten", "tcp", "-auth", auth_file_.string()};
  if (options.screen_args.empty()) {
    argv.insert(argv.end(), {"-screen", "0",
                             std::to_string(options.width) + "x" + std::to_string(options.height) + "x" +
                                 std::to_string(options.depth)});
  } else {
    argv.insert(argv.end(), options.screen_args.begin(), options.screen_args.end());
  }
  argv.insert(argv.end(), options.extra_args.begin(), options.extra_args.end());
  const pid_t pid = SpawnChild(argv, {.keep_fd = fds[1]});
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    throw std::runtime_error("cannot run " + options.binary);
  }
  // The server writes its display number once it accepts connections; EOF means it gave up.
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[32];
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
    if (got.find('\n') != std::string::npos) break;
  }
  ::close(fds[0]);
  if (got.find('\n') == std::string::npos) {
    kill(pid, SIGKILL);
    WaitChild(pid);
    return false;
  }
  number_ = number;
  pid_ = pid;
  return true;
}

void RemoveServerFiles(int number, pid_t server) {
  const std::string n = std::to_string(number);
  // A lock file names the server that holds the number; once another took it, it is that one's.
  const std::string lock = "/tmp/.X" + n + "-lock";
  if (LockHolder(lock) == server) ::unlink(lock.c_str());
  // Servers started with -displayfd write no lock file: a socket on which no server listens is
  // one left behind, while the socket of a server that took the number answers.
  const std::string socket = "/tmp/.X11-unix/X" + n;
  if (NobodyListens(socket)) ::unlink(socket.c_str());
}

XServer::~XServer() {
  if (pid_ <= 0) return;
  const pid_t server = pid_;
  StopChild(pid_);
  RemoveServerFiles(number_, server);
}

std::vector<std::string> XServer::env() const {
  return {"DISPLAY=" + display(), "XAUTHORITY=" + auth_file()};
}

int XServer::Run(const std::vector<std::string>& argv) const {
  const pid_t pid = SpawnChild(argv, {.env = env()});
  return pid < 0 ? -1 : WaitChild(pid);
}

}  // namespace rc::testing
