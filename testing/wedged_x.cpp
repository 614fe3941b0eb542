#include "testing/wedged_x.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace rc::testing {

ProcessPause::ProcessPause(pid_t pid) : pid_(pid) {
  if (::kill(pid_, SIGSTOP) != 0) throw std::runtime_error("cannot stop process " + std::to_string(pid_));
}

void ProcessPause::Resume() {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
  pid_ = -1;
}

namespace {

// The abstract address the X libraries connect to for display `number` on this machine.
sockaddr_un AbstractAddress(int number, socklen_t& length) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string name = "/tmp/.X11-unix/X" + std::to_string(number);
  name.copy(addr.sun_path + 1, name.size());
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return addr;
}

// A successful setup reply, little-endian as an x86 client asks: one screen of 640x480 with root
// window 0x100, no pixmap formats, no vendor text, no depths.
std::string SetupReply() {
  std::string r;
  auto u8 = [&](unsigned v) { r += static_cast<char>(v & 0xff); };
  auto u16 = [&](unsigned v) { u8(v); u8(v >> 8); };
  auto u32 = [&](unsigned v) { u16(v & 0xffff); u16(v >> 16); };
  u8(1);  // success
  u8(0);
  u16(11);  // protocol 11.0
  u16(0);
  u16((32 + 40) / 4);  // what follows, in 4-byte units
  u32(0);           // release
  u32(0x00200000);  // resource id base
  u32(0x001fffff);  // resource id mask
  u32(0);           // motion buffer
  u16(0);           // vendor length
  u16(0xffff);      // maximum request length
  u8(1);            // screens
  u8(0);            // pixmap formats
  for (unsigned v : {0u, 0u, 32u, 32u, 8u, 255u}) u8(v);  // byte and bit order, scanline, keycodes
  u32(0);
  // The screen.
  for (unsigned v : {0x100u, 0x20u, 0xffffffu, 0u, 0u}) u32(v);  // root, colormap, pixels, masks
  for (unsigned v : {640u, 480u, 170u, 127u, 1u, 1u}) u16(v);     // size, millimetres, colormaps
  u32(0x21);  // root visual
  for (unsigned v : {0u, 0u, 24u, 0u}) u8(v);  // backing stores, save unders, depth, depths
  return r;
}

}  // namespace

SilentXListener::SilentXListener(Answer answer) : answer_(answer) {
  std::random_device rd;
  const int base = 200 + static_cast<int>(rd() % 600);
  for (int attempt = 0; attempt < 40 && listener_ < 0; ++attempt) {
    const int number = base + attempt * 7;
    // A real server of this number may listen on the path alone.
    if (::access(("/tmp/.X11-unix/X" + std::to_string(number)).c_str(), F_OK) == 0) continue;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket");
    socklen_t length = 0;
    const sockaddr_un addr = AbstractAddress(number, length);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), length) == 0 && ::listen(fd, 16) == 0) {
      listener_ = fd;
      number_ = number;
    } else {
      ::close(fd);
    }
  }
  if (listener_ < 0) throw std::runtime_error("no free display number for a listener");
  server_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
}

SilentXListener::~SilentXListener() {
  server_.request_stop();
  if (server_.joinable()) server_.join();
  ::close(listener_);
}

void SilentXListener::Serve(std::stop_token stop) {
  std::vector<int> clients;
  std::vector<int> answered;
  while (!stop.stop_requested()) {
    std::vector<pollfd> fds{{listener_, POLLIN, 0}};
    for (int c : clients) fds.push_back({c, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
    if (fds[0].revents & POLLIN) {
      const int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        clients.push_back(c);
        accepted_.fetch_add(1);
      }
    }
    // Read and drop; a client that left is closed.
    char buf[4096];
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      if (::read(fds[i].fd, buf, sizeof buf) <= 0) {
        ::close(fds[i].fd);
        std::erase(clients, fds[i].fd);
        std::erase(answered, fds[i].fd);
        continue;
      }
      // The setup request comes first; its answer fits in the socket's buffer at once.
      if (answer_ == Answer::SetupOnly && std::find(answered.begin(), answered.end(), fds[i].fd) == answered.end()) {
        const std::string reply = SetupReply();
        (void)::write(fds[i].fd, reply.data(), reply.size());
        answered.push_back(fds[i].fd);
      }
    }
  }
  for (int c : clients) ::close(c);
}

}  // namespace rc::testing
