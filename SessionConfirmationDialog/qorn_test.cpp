// The dialog program as a user meets it: started as a child on a private X server, answered with
// XTest clicks or the window manager's close request, its exit status read.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testing/child_process.hpp"
#include "testing/temp_dir.hpp"
#include "testing/wait.hpp"
#include "testing/x_server.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using rc::testing::XServer;

template <typename T>
using Reply = std::unique_ptr<T, decltype(&free)>;

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};

// The test's own X client: finds the program's dialog, clicks through XTest, and closes windows
// the way a window manager does.
class Desk {
 public:
  explicit Desk(const XServer& x) {
    setenv("XAUTHORITY", x.auth_file().c_str(), 1);
    c_ = xcb_connect(x.display().c_str(), nullptr);
    unsetenv("XAUTHORITY");
    if (xcb_connection_has_error(c_)) throw std::runtime_error("cannot connect");
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    net_wm_pid_ = Atom("_NET_WM_PID");
    wm_protocols_ = Atom("WM_PROTOCOLS");
    wm_delete_ = Atom("WM_DELETE_WINDOW");
  }
  ~Desk() { xcb_disconnect(c_); }

  // The viewable top-level window of process `pid`, once it is there.
  std::optional<xcb_window_t> WaitDialog(pid_t pid, std::chrono::seconds limit = 60s) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c_, xcb_query_tree(c_, root_), nullptr), &free);
      if (!tree) return std::nullopt;
      const xcb_window_t* kids = xcb_query_tree_children(tree.get());
      for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
        if (Viewable(kids[i]) && PidOf(kids[i]) == static_cast<uint32_t>(pid)) return kids[i];
      }
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }

  Rect Bounds(xcb_window_t w) {
    Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c_, xcb_get_geometry(c_, w), nullptr), &free);
    Reply<xcb_translate_coordinates_reply_t> t(
        xcb_translate_coordinates_reply(c_, xcb_translate_coordinates(c_, w, root_, 0, 0), nullptr), &free);
    if (!g || !t) return {};
    return {t->dst_x, t->dst_y, g->width, g->height};
  }

  void Click(int x, int y) {
    Fake(XCB_MOTION_NOTIFY, 0, x, y);
    Fake(XCB_BUTTON_PRESS, 1);
    Fake(XCB_BUTTON_RELEASE, 1);
  }

  // What a window manager sends when the user closes a window: WM_PROTOCOLS / WM_DELETE_WINDOW.
  void AskToClose(xcb_window_t w) {
    xcb_client_message_event_t e{};
    e.response_type = XCB_CLIENT_MESSAGE;
    e.format = 32;
    e.window = w;
    e.type = wm_protocols_;
    e.data.data32[0] = wm_delete_;
    e.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(c_, 0, w, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&e));
    Sync();
  }

 private:
  xcb_atom_t Atom(const char* name) {
    Reply<xcb_intern_atom_reply_t> r(
        xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<uint16_t>(strlen(name)), name), nullptr), &free);
    return r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
  }
  bool Viewable(xcb_window_t w) {
    Reply<xcb_get_window_attributes_reply_t> a(
        xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, w), nullptr), &free);
    return a && a->map_state == XCB_MAP_STATE_VIEWABLE;
  }
  uint32_t PidOf(xcb_window_t w) {
    Reply<xcb_get_property_reply_t> r(
        xcb_get_property_reply(c_, xcb_get_property(c_, 0, w, net_wm_pid_, XCB_ATOM_CARDINAL, 0, 1), nullptr), &free);
    if (!r || xcb_get_property_value_length(r.get()) != 4) return 0;
    return *static_cast<const uint32_t*>(xcb_get_property_value(r.get()));
  }
  void Fake(uint8_t type, uint8_t detail, int x = 0, int y = 0) {
    xcb_test_fake_input(c_, type, detail, XCB_CURRENT_TIME, type == XCB_MOTION_NOTIFY ? root_ : xcb_window_t{XCB_NONE},
                        static_cast<int16_t>(x), static_cast<int16_t>(y), 0);
    Sync();
  }
  void Sync() { free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

  xcb_connection_t* c_;
  xcb_window_t root_;
  xcb_atom_t net_wm_pid_, wm_protocols_, wm_delete_;
};

// The program running as a child, its standard error kept in a file.
class Qorn {
 public:
  // `display`: the DISPLAY it inherits ("" for none).
  Qorn(const XServer& x, std::vector<std::string> args, const std::string& display) : started_(Clock::now()) {
    args.insert(args.begin(), QORN_PATH);
    pid_ = rc::testing::SpawnChild(args, {.env = {"DISPLAY=" + display, "XAUTHORITY=" + x.auth_file()},
                                          .log_file = (dir_.path() / "stderr").string()});
    if (pid_ < 0) throw std::runtime_error("cannot start qorn");
  }
  ~Qorn() { rc::testing::StopChild(pid_); }

  pid_t pid() const { return pid_; }
  // The exit status once the program has ended within `limit`; none while it still runs.
  std::optional<int> WaitExit(std::chrono::milliseconds limit) {
    if (status_) return status_;
    const auto deadline = Clock::now() + limit;
    do {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        ended_ = Clock::now();
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
      }
      std::this_thread::sleep_for(20ms);
    } while (Clock::now() < deadline);
    return std::nullopt;
  }
  double Seconds() const { return std::chrono::duration<double>(ended_ - started_).count(); }
  std::string Stderr() const {
    std::ifstream in(dir_.path() / "stderr");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  rc::testing::TempDir dir_;
  Clock::time_point started_, ended_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

enum class Answer { kLeftButton, kRightButton, kOnlyButton, kWindowManagerClose };

class QornTest : public ::testing::Test {
 protected:
  // Answers the dialog, again every 2 s until the program ends (a click that came before the
  // dialog could take it is simply repeated); the program's exit status.
  std::optional<int> AnswerAndWait(Qorn& qorn, Answer answer) {
    const auto dialog = desk_.WaitDialog(qorn.pid());
    if (!dialog) return std::nullopt;
    for (int round = 0; round < 30; ++round) {
      const Rect r = desk_.Bounds(*dialog);
      const int button_y = r.y + r.height - 12;  // the buttons span the bottom of the dialog
      switch (answer) {
        case Answer::kLeftButton: desk_.Click(r.x + r.width / 4, button_y); break;
        case Answer::kRightButton: desk_.Click(r.x + r.width * 3 / 4, button_y); break;
        case Answer::kOnlyButton: desk_.Click(r.x + r.width / 2, button_y); break;
        case Answer::kWindowManagerClose: desk_.AskToClose(*dialog); break;
      }
      if (auto status = qorn.WaitExit(2s)) return status;
    }
    return std::nullopt;
  }

  XServer x_;
  Desk desk_{x_};
};

TEST_F(QornTest, AnswersGiveTheirStatus) {
  struct Case {
    std::vector<std::string> args;
    Answer answer;
    int status;
    bool display_option = false;  // DISPLAY given as the toolkit's --display, not inherited
  };
  const std::vector<std::string> question = {"-d", "1", "-m", "Allow%20access%3F", "-t", "600"};
  const Case cases[] = {
      {question, Answer::kRightButton, 10},                    // Yes
      {question, Answer::kLeftButton, 20},                     // No
      {question, Answer::kWindowManagerClose, 20},
      {{"-d", "3", "-m", "Done", "-t", "600"}, Answer::kOnlyButton, 10},  // OK
      {{"-d", "3", "-t", "600"}, Answer::kWindowManagerClose, 20},
      {{"-d", "2", "-m", "disk%20full", "-t", "600"}, Answer::kOnlyButton, 10},  // Close
      {{"-d", "2", "-t", "600"}, Answer::kWindowManagerClose, 20},
      {{"-d", "3", "-t", "600"}, Answer::kOnlyButton, 10, true},
      {{"-hSome title", "-d", "1", "-t", "600"}, Answer::kRightButton, 10},  // -h taken, unused
  };
  for (const auto& c : cases) {
    auto args = c.args;
    if (c.display_option) args.insert(args.begin(), {"--display", x_.display()});
    Qorn qorn(x_, args, c.display_option ? "" : x_.display());
    const std::string name = ::testing::PrintToString(args);
    EXPECT_EQ(AnswerAndWait(qorn, c.answer), c.status) << name << "\n" << qorn.Stderr();
    // The toolkit's options never reach the option reader.
    EXPECT_EQ(qorn.Stderr().find("unrecognized"), std::string::npos) << name << "\n" << qorn.Stderr();
  }
}

TEST_F(QornTest, TimeOutGivesThirty) {
  Qorn one_second(x_, {"-d", "3", "-m", "Left%20alone", "-t", "1"}, x_.display());
  ASSERT_EQ(one_second.WaitExit(60s), 30) << one_second.Stderr();
  EXPECT_GE(one_second.Seconds(), 0.9);
  EXPECT_LT(one_second.Seconds(), 20.0);  // well before the 30 s default

  // No digits: no waiting at all.
  Qorn not_a_number(x_, {"-d", "1", "-t", "abc"}, x_.display());
  ASSERT_EQ(not_a_number.WaitExit(60s), 30) << not_a_number.Stderr();
  EXPECT_LT(not_a_number.Seconds(), 20.0);
}

TEST_F(QornTest, NegativeTimeOutKeepsTheDialogOpen) {
  Qorn qorn(x_, {"-d", "3", "-t", "-1"}, x_.display());
  ASSERT_TRUE(desk_.WaitDialog(qorn.pid()));
  // A window for an ending, which must not come.
  EXPECT_EQ(qorn.WaitExit(rc::testing::kQuietWindow), std::nullopt) << "closed at once";
  EXPECT_EQ(AnswerAndWait(qorn, Answer::kOnlyButton), 10);
}

TEST_F(QornTest, NoDialogKindOrNoDisplayEndsAtOnce) {
  struct Case {
    std::vector<std::string> args;
    bool display;
    int status;
    std::string complaint;
  };
  const Case cases[] = {
      {{"-m", "hello"}, true, 2, "qorn: -d must name the dialog kind"},
      {{"-d", "4", "-m", "hello"}, true, 2, "qorn: -d must name the dialog kind"},
      {{"-d", ""}, true, 2, "qorn: -d must name the dialog kind"},
      {{"-d"}, true, 2, "option requires an argument"},
      {{"-d", "1"}, false, 1, "qorn: cannot open the display"},
  };
  for (const auto& c : cases) {
    Qorn qorn(x_, c.args, c.display ? x_.display() : "");
    const std::string name = ::testing::PrintToString(c.args);
    EXPECT_EQ(qorn.WaitExit(60s), c.status) << name;
    EXPECT_LT(qorn.Seconds(), 20.0) << name;
    EXPECT_NE(qorn.Stderr().find(c.complaint), std::string::npos) << name << ": " << qorn.Stderr();
  }
}

}  // namespace
