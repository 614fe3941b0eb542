/*
 * Runs the built panelcheck binary as a child process against a test X server and checks its exit
 * status and standard output. Probe spawns it with an explicit environment and captures stdout
 * through a pipe. XClient is a separate connection to the same server that prepares state (pointer
 * position, root background) and reads back what the probe changed. Status 10 means success or a
 * picture, 20 failure and 25 an all-black screen.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "testing/x_server.hpp"

namespace {

using rc::testing::XServer;

struct ProbeRun {
  int status = -1;
  std::string out;
};

// Runs the probe with exactly `env` as its environment.
ProbeRun Probe(std::vector<std::string> args, std::vector<std::string> env = {}) {
  args.insert(args.begin(), PANELCHECK_PATH);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  int fds[2];
  // Both ends are close-on-exec; dup2 onto descriptor 1 clears that flag on the copy, so the child
  // keeps only its stdout.
  EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  pid_t pid = -1;
  ProbeRun r;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) return r;
  posix_spawn_file_actions_destroy(&fa);
  // The parent's write end must be closed, or the read loop would never see end of file.
  close(fds[1]);
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

class XClient {
 public:
  explicit XClient(const XServer& x) {
    // The authority file is needed only while connecting and is removed from this process's
    // environment right after.
    setenv("XAUTHORITY", x.auth_file().c_str(), 1);
    c_ = xcb_connect(x.display().c_str(), nullptr);
    unsetenv("XAUTHORITY");
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
  }
  ~XClient() { xcb_disconnect(c_); }
  std::pair<int, int> Pointer() {
    std::unique_ptr<xcb_query_pointer_reply_t, decltype(&free)> r(
        xcb_query_pointer_reply(c_, xcb_query_pointer(c_, root_), nullptr), &free);
    return r ? std::make_pair(int{r->root_x}, int{r->root_y}) : std::make_pair(-1, -1);
  }
  void Warp(int x, int y) {
    // An absolute warp to root coordinates (x, y).
    xcb_warp_pointer(c_, XCB_NONE, root_, 0, 0, 0, 0, static_cast<int16_t>(x), static_cast<int16_t>(y));
    // This round trip makes the server process the warp before the method returns.
    free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }
  int AutoRepeat() {
    std::unique_ptr<xcb_get_keyboard_control_reply_t, decltype(&free)> r(
        xcb_get_keyboard_control_reply(c_, xcb_get_keyboard_control(c_), nullptr), &free);
    return r ? r->global_auto_repeat : -1;
  }
  // Paints the root window's background white.
  void WhiteRoot() {
    const xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    const uint32_t value = s->white_pixel;
    xcb_change_window_attributes(c_, root_, XCB_CW_BACK_PIXEL, &value);
    xcb_clear_area(c_, 0, root_, 0, 0, 0, 0);
    free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }

 private:
  xcb_connection_t* c_;
  xcb_window_t root_;
};

TEST(Panelcheck, NoArgumentsFails) { EXPECT_EQ(Probe({}).status, 20); }

TEST(Panelcheck, BlackScreenThenPicture) {
  XServer x;
  // A fresh server shows an all-black root, so the probe reports 25.
  EXPECT_EQ(Probe({"-x", x.auth_file(), "-d", x.display()}).status, 25);
  XClient painter(x);  // stays connected: the server resets when its last client leaves
  painter.WhiteRoot();
  EXPECT_EQ(Probe({"-x", x.auth_file(), "-d", x.display()}).status, 10);
  // -d alone keeps the inherited authority file; unknown options are skipped.
  EXPECT_EQ(Probe({"-z", "zz", "-d", x.display()}, {"XAUTHORITY=" + x.auth_file()}).status, 10);
}

TEST(Panelcheck, DisplaysThatDoNotOpenFail) {
  XServer x;
  rc::testing::TempDir dir;
  const auto wrong = (dir.path() / "xauth").string();
  // An empty authority file counts as the wrong one.
  std::ofstream(wrong) << "";
  struct Case {
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {{"-x", wrong, "-d", x.display()}},                   // wrong authority file
      {{"-x", (dir.path() / "none").string(), "-d", x.display()}},  // missing authority file
      {{"-x", x.auth_file(), "-d", ":65000"}},               // no such server
      {{"-x", x.auth_file(), "-d", "not a display"}},
      {{"-x", x.auth_file()}},                               // no display at all
  };
  for (const auto& c : cases) EXPECT_EQ(Probe(c.args).status, 20) << c.args[1] << " " << c.args.back();
}

TEST(Panelcheck, NudgeMovesThePointer) {
  XServer x;
  XClient client(x);
  client.Warp(100, 200);
  EXPECT_EQ(Probe({"-x", x.auth_file(), "-d", x.display(), "-o", "M"}).status, 10);
  // A relative move of 50,50 from 100,200 lands at 150,250.
  EXPECT_EQ(client.Pointer(), std::make_pair(150, 250));
  client.Warp(1900, 1070);
  EXPECT_EQ(Probe({"-x", x.auth_file(), "-d", x.display(), "-o", "M"}).status, 10);
  // 1950,1120 is beyond the screen, and the pointer stops at 1919,1079.
  EXPECT_EQ(client.Pointer(), std::make_pair(1919, 1079));
}

TEST(Panelcheck, KeyboardAutoRepeat) {
  XServer x;
  XClient client(x);
  const std::vector<std::string> base = {"-x", x.auth_file(), "-d", x.display(), "-o", "K"};
  auto with = [&](std::vector<std::string> extra) {
    auto args = base;
    args.insert(args.end(), extra.begin(), extra.end());
    return Probe(args);
  };
  ProbeRun off = with({"-r", "OFF"});
  EXPECT_EQ(off.status, 10);
  EXPECT_EQ(off.out, "settings auto repeat OFF \n");
  EXPECT_EQ(client.AutoRepeat(), 0);
  // No mode chosen: nothing printed, nothing sent.
  for (auto extra : {std::vector<std::string>{}, {"-r", "on"}, {"-r", ""}}) {
    ProbeRun r = with(extra);
    EXPECT_EQ(r.status, 20);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(client.AutoRepeat(), 0);
  }
  ProbeRun on = with({"-r", "ON"});
  EXPECT_EQ(on.status, 10);
  EXPECT_EQ(on.out, "settings auto repeat on \n");
  EXPECT_EQ(client.AutoRepeat(), 1);
}

}  // namespace
