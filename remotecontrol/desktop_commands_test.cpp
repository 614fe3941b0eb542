// Desktop commands and the clipboard in whole sessions: the stand-in gateway plays the viewers,
// the stand-in UI owns the pipes, and fake desktop tools sit first on the search path.

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <utility>

#include "internal/commonutils/display/display_env.hpp"
#include "internal/commonutils/process/pipe_writer.hpp"
#include "remotecontrol/approval_state.hpp"
#include "remotecontrol/desktop_fixture.hpp"
#include "testing/fake_program.hpp"
#include "testing/log_capture.hpp"

namespace rc::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string ViewerClipHeader(std::size_t n) {
  return "QB " + std::to_string(n) + " CL TXT 11111 1 1 0 " + std::to_string(n) + " 1";
}

TEST_F(Desktop, ApprovedUiSessionCarriesChatConsentAndClipboard) {
  xvfb = std::make_unique<testing::XServer>();
  ServeDisplay({xvfb->display(), xvfb->auth_file()});
  StartUiSession(
      "SUCCEEDED\nCLIENT_ID c1\nFEATURES {\"permissions\":{\"features\":[]}}\n"
      "APP_SETTINGS {\"clipboard_settings\":0,\"notifications\":["
      "{\"name\":\"Screenshot\",\"message\":\"TWF5IEk/\\r\\nsessionStatus exit\",\"enabled\":true}]}",
      true);
  // Every feature is off: the UI hears of each, in this order.
  ASSERT_TRUE(ui->WaitForMessage("sessionStatus disablefiletransfer"));
  EXPECT_EQ(ui->MessagesStartingWith("sessionStatus disable"),
            (std::vector<std::string>{"sessionStatus disableannotaion\r\n", "sessionStatus disablechat\r\n",
                                      "sessionStatus disableswapscreen\r\n", "sessionStatus disablefiletransfer\r\n"}));
  EXPECT_TRUE(ui->MessagesStartingWith("sessionStatus disableClipboard").empty());

  auto& gw = *gateway;
  gw.SendText(Qs("v1", "VIEWER", "UP", "anna.tech@example.com"));
  gw.SendText(Qs("v2", "VIEWER", "UP", "Eve\\nsessionStatus exit"));
  ASSERT_TRUE(ui->WaitForMessage("sessionStatus participantsAdd", testing::kPatience, 0));
  // Sharing starts for the first viewer, whose name the UI shows URL-encoded.
  EXPECT_EQ(ui->WaitForMessage("sessionStatus TECH-NAME"), "sessionStatus TECH-NAME anna.tech@example.com\r\n");

  // Chat: the sender's short name and the text as one message; an unknown sender gives the text.
  // One at a time: chat messages have no line end, so two written close together may be read as one.
  const std::pair<std::string, std::string> chats[] = {{"CMD CHAT MSG v1 SGVsbG8=", "chat anna.tech\nSGVsbG8="},
                                                       {"CMD CHAT MSG v2 SGk=", "chat EvesessionStatus exit\nSGk="},
                                                       {"CMD CHAT MSG ghost Pz8=", "chat Pz8="}};
  std::vector<std::string> chatsAtUi;
  for (const auto& [line, message] : chats) {
    gw.SendText(line);
    chatsAtUi.push_back(message);
    EXPECT_EQ(UiMessages("chat"), chatsAtUi);
  }

  // Consent: only for a feature of the session's notification list; gateway text cannot start a
  // UI line of its own.
  gw.SendText(R"(FWD USER_CONCERN_REQUEST {"client_id":"v1","feature_id":"SCREEN_SHOT"})");
  gw.SendText(R"(FWD USER_CONCERN_REQUEST {"client_id":"v1","feature_id":"FILE_TRANSFER"})");
  gw.SendText(R"(FWD USER_CONCERN_REQUEST {"client_id":"v1","feature_id":""})");
  EXPECT_EQ(UiMessages("dialogPrompt userConcent"),
            std::vector<std::string>{"dialogPrompt userConcent TWF5IEk/sessionStatus exit v1 SCREEN_SHOT\r\n"});

  // Clipboard both ways: a viewer's text with a line end reaches the UI whole, and the desktop's
  // text goes to the viewers as one frame.
  const std::string text = "line one\nline \xE2\x82\xAC";
  gw.SendViewerFrame(ViewerClipHeader(text.size()), text, "QB END 11111 1");
  EXPECT_EQ(UiMessages("clipboard"), std::vector<std::string>{"clipboard " + text});
  // The reader keeps a payload up to two bytes longer than announced and drops a longer one: the
  // first reaches the UI by its announced length, the second brings no text at all.
  gw.SendViewerFrame(ViewerClipHeader(5), "typed\r\n", "QB END 11111 1");
  gw.SendViewerFrame(ViewerClipHeader(5), "too long", "QB END 11111 1");
  EXPECT_EQ(UiMessages("clipboard"), (std::vector<std::string>{"clipboard " + text, "clipboard typed"}));
  auto clip = agent->Clipboard();
  ASSERT_TRUE(clip);
  clip->HandleMessageFromPipe("from the desktop");
  EXPECT_EQ(ClipboardFramesAtGateway(),
            std::vector<std::string>{"QB 16 CL TXT 11111 1 1 0 16 1\nfrom the desktopQB END 11111 1\n"});

  // The input object of the shared screen turns the clipboard's switch on its windows.
  auto real = std::dynamic_pointer_cast<clipboard::xClip>(clip);
  ASSERT_TRUE(real);
  EXPECT_TRUE(WaitUntil([&] { return real->Accepting(); })) << "the input object holds the clipboard object";

  // With a UI, a tool that cannot start is not reported to the gateway.
  gw.SendText("FWD QUICK_LAUNCH v1 QO_SYSTEM_LOG");
  Settle();
  EXPECT_TRUE(Lines(gw, "QL_FAILED").empty());
  gw.SendText("STOPMEET");
  ASSERT_EQ(WaitForExit(), "defer_Close");
}

TEST_F(Desktop, NothingMovesBeforeTheLocalUserApproves) {
  StartUiSession(
      "SUCCEEDED\nCLIENT_ID c1\nFEATURES {\"permissions\":{\"features\":"
      "[\"CHAT\",\"ANNOTATION\",\"TWO_WAY_SCREEN_SHARING\",\"FILE_TRANSFER\"]}}\n"
      "APP_SETTINGS {\"clipboard_settings\":2,\"notifications\":[]}",
      false);
  ASSERT_TRUE(ui->WaitForMessage("dialogPrompt samecon"));
  // Desktop text may not go to the viewers in this session, and every feature is on.
  EXPECT_TRUE(ui->WaitForMessage("sessionStatus disableClipboard"));
  EXPECT_EQ(ui->MessagesStartingWith("sessionStatus disable"),
            std::vector<std::string>{"sessionStatus disableClipboard\r\n"});

  auto& gw = *gateway;
  gw.SendViewerFrame(ViewerClipHeader(5), "hello", "QB END 11111 1");
  gw.SendText("CMD CHAT MSG v1 SGk=");
  EXPECT_TRUE(UiMessages("clipboard").empty()) << "the viewer's text waits for nobody: it is dropped";
  EXPECT_TRUE(UiMessages("chat").empty());
  auto clip = agent->Clipboard();
  ASSERT_TRUE(clip);
  clip->HandleMessageFromPipe("the customer's secret");
  EXPECT_TRUE(BinaryAtGateway().empty());
  gw.SendText("STOPMEET");
  ASSERT_EQ(WaitForExit(), "defer_Close");
}

TEST_F(Desktop, ClipboardFrameAfterAReconnectGoesOnTheNewConnection) {
  auto& gw = Granted();
  // The handshake's lines can reach the gateway before the clipboard object is made.
  ASSERT_TRUE(WaitUntil([&] { return agent->Clipboard() != nullptr; }));
  auto clip = agent->Clipboard();
  ASSERT_TRUE(clip);
  clip->HandleMessageFromPipe("first");
  ASSERT_EQ(BinaryAtGateway().size(), 1u);
  gw.Drop();
  ASSERT_TRUE(gw.WaitForSessions(2));
  // The second handshake is over once its sharing lines arrived; then the ping is served.
  ASSERT_TRUE(WaitUntil([&] { return Lines(gw, "FWD SHARING_STATUS 0").size() == 2; }));
  Settle();
  EXPECT_EQ(agent->Clipboard(), clip) << "made once for the process";
  clip->HandleMessageFromPipe("second");
  const auto frames = BinaryAtGateway();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1], "QB 6 CL TXT 11111 1 1 0 6 1\nsecondQB END 11111 1\n");
  gw.SendText("STOPMEET");
  ASSERT_EQ(WaitForExit(), "defer_Close");
}

// The desktop's text goes to the viewers in one large write, which carries no error queue of
// the session's. When that write finds the connection dead, because the gateway stopped reading
// past the write deadline or reset the connection under it, the session still hears of the
// end and dials again.
class DeadUnderClipboard : public Desktop, public ::testing::WithParamInterface<bool> {};

TEST_P(DeadUnderClipboard, ConnectionThatDiesUnderALargeClipboardWriteIsRedialled) {
  const bool reset = GetParam();
  AgentTiming t = Fast();
  if (!reset) t.dial.dial.timeouts.write = 1s;
  auto& gw = Granted(t);
  ASSERT_TRUE(WaitUntil([&] { return agent->Clipboard() != nullptr; }));
  auto clip = agent->Clipboard();
  gw.StallReading();
  // Far more than the sockets of both sides hold, so the write cannot end while nothing is read.
  std::jthread desktop([clip] { clip->HandleMessageFromPipe(std::string(std::size_t{64} << 20, 'c')); });
  if (reset) {
    ASSERT_TRUE(WaitUntil([&] { return gw.UnreadBytes() >= 16384; })) << "the clipboard's write is under way";
    gw.Reset();
  }
  ASSERT_TRUE(gw.WaitForSessions(2)) << "a new connection after the clipboard's write failed";
  desktop.join();
  // The handshake's reply goes out before anything sent after its init message.
  ASSERT_TRUE(gw.WaitForMatch([](const auto& m) { return m.session == 2 && m.payload.starts_with("INIT"); }));
  Settle();
  gw.SendText("STOPMEET");
  ASSERT_EQ(WaitForExit(), "defer_Close");
}

INSTANTIATE_TEST_SUITE_P(Desktop, DeadUnderClipboard, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? "ResetDuringTheWrite" : "StalledPastTheWriteDeadline";
                         });

TEST_F(Desktop, LinesNothingHandledAreLoggedExceptFramesAndGatewayNotices) {
  testing::LogCapture log;
  auto& gw = Granted();
  log.Mark();
  gw.SendText("HELLO there");
  gw.SendText("FWD VIEWER_THUMBNAIL_RES 1 2");
  gw.SendText("QB 5 X");
  gw.SendText("ATT ECHO CHECK GW");
  ASSERT_TRUE(gw.WaitForMatch([](const auto& m) { return m.payload.starts_with("ATT ECHO"); })) << "still answered";
  Settle();
  EXPECT_TRUE(log.Has("RemoteControlAgent::handleUnknown::", "[UnHandled protocol: HELLO there]")) << log.Since();
  const std::string logged = log.Since();
  for (const char* quiet : {"UnHandled protocol: FWD", "UnHandled protocol: QB", "UnHandled protocol: ATT"}) {
    EXPECT_EQ(logged.find(quiet), std::string::npos) << quiet;
  }
  gw.SendText("STOPMEET");
  ASSERT_EQ(WaitForExit(), "defer_Close");
}

TEST_F(Desktop, QuickLaunchWithoutAUi) {
  ASSERT_TRUE(kFakeBinReady);
  const fs::path bin = FakeBin();
  // The terminal records how it was started and runs until the test lets it end.
  testing::WriteProgram(bin / "gnome-terminal",
                        "d=$(dirname \"$0\")\n"
                        "echo \"$$ $# $DISPLAY ${XAUTHORITY:-none}\" > \"$d/terminal.tmp\" && mv \"$d/terminal.tmp\" \"$d/terminal.ran\"\n"
                        "i=0; while [ ! -e \"$d/terminal.end\" ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done");
  testing::WriteProgram(bin / "gnome-disks", "exit 3");
  commonutils::process::RunOptions which;
  which.timeout = testing::kPatience;
  ASSERT_NE(commonutils::process::RunProcess({"/bin/sh", "-c", "command -v gnome-system-log"}, which).status, 0)
      << "the missing tool must be missing";
  ServeDisplay({":57", "/tmp/desktop-test.xauth"});

  auto& gw = Granted();
  gw.SendText("FWD QUICK_LAUNCH v1 QO_SYSTEM_TERMINAL");
  // The dispatcher goes on while the tool runs.
  Settle();
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(bin / "terminal.ran"); }));
  EXPECT_FALSE(fs::exists(bin / "terminal.end"));
  std::istringstream ran(testing::ReadAll(bin / "terminal.ran"));
  int pid = 0, argc = -1;
  std::string display, xauthority;
  ran >> pid >> argc >> display >> xauthority;
  EXPECT_EQ(argc, 0);
  EXPECT_EQ(display, ":57");
  // The display's authority file holds no cookie for it: the tool is given none.
  EXPECT_EQ(xauthority, "none");
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(fs::exists("/proc/" + std::to_string(pid)));
  std::ofstream(bin / "terminal.end") << "";
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists("/proc/" + std::to_string(pid)); })) << "reaped when it ends";

  // Failures reach the technician; unknown codes and other letter cases start nothing.
  gw.SendText("FWD QUICK_LAUNCH v1 QO_SYSTEM_DISK");
  gw.SendText("FWD QUICK_LAUNCH v1 QO_SYSTEM_LOG");
  gw.SendText("FWD QUICK_LAUNCH v1 qo_system_disk");
  gw.SendText("FWD QUICK_LAUNCH v1 QO_NOT_A_TOOL");
  ASSERT_TRUE(gw.WaitForMatch([](const auto& m) { return m.payload == "QL_FAILED gnome-disks \n"; }));
  Settle();
  auto failed = Lines(gw, "QL_FAILED");
  std::ranges::sort(failed);
  EXPECT_EQ(failed, (std::vector<std::string>{"QL_FAILED gnome-disks \n", "QL_FAILED gnome-system-log \n"}));
  gw.SendText("STOPMEET");
  ASSERT_EQ(WaitForExit(), "defer_Close");
}

// The browser's answer is learnt ahead of the technicians. While the last attempt failed, the
// next arrival asks again and gets the new answer; an answer once given is not asked for again.
TEST_F(Desktop, AFailedBrowserAnswerIsAskedForAgainAtTheNextArrival) {
  xvfb = std::make_unique<testing::XServer>();
  ServeDisplay({xvfb->display(), xvfb->auth_file()});
  const std::string kTrue = "FWD TANDOR_CALL {\"ACTION\":\"CALL_SUPPORT_CHECK\",\"HAS_CALL_SUPPORT\":\"TRUE\"}\n";
  const std::string kFalse = "FWD TANDOR_CALL {\"ACTION\":\"CALL_SUPPORT_CHECK\",\"HAS_CALL_SUPPORT\":\"FALSE\"}\n";
  struct Case {
    int failures;  // runs of the browser query that fail before it answers
    std::vector<std::string> answers;  // what the technicians get, in the order they arrive
    std::size_t runs;
  };
  const Case cases[] = {
      {1, {kTrue, kTrue, kTrue}, 2},   // the query ahead failed: the first arrival asks again
      {2, {kFalse, kTrue, kTrue}, 3},  // that one failed too: the second arrival asks again
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failures);
    testing::TempDir bin;
    const fs::path runs = bin.path() / "runs";
    // The window manager is known at once, so nothing else makes the agent learn the desktop again.
    tools.bash = testing::WriteProgram(bin.path() / "bash", "echo '_NET_WM_NAME(UTF8_STRING) = \"FakeWM\"'").string();
    tools.xdg_settings = testing::WriteProgram(bin.path() / "xdg-settings",
                                               "n=$(cat '" + runs.string() + "' 2>/dev/null | wc -l)\n"
                                               "echo \"$@\" >> '" + runs.string() + "'\n"
                                               "[ \"$n\" -ge " + std::to_string(c.failures) + " ] || exit 1\n"
                                               "echo firefox.desktop")
                             .string();
    auto& gw = Granted();
    // One at a time: a technician who arrives while the browser is asked gets that answer.
    for (std::size_t i = 0; i < c.answers.size(); ++i) {
      gw.SendText(Qs("v" + std::to_string(i), "VIEWER", "UP"));
      ASSERT_TRUE(WaitUntil([&] { return Lines(gw, "FWD TANDOR_CALL").size() == i + 1; })) << "technician " << i;
    }
    Settle();
    EXPECT_EQ(Lines(gw, "FWD TANDOR_CALL"), c.answers);
    const std::string ran = testing::ReadAll(runs);
    EXPECT_EQ(static_cast<std::size_t>(std::count(ran.begin(), ran.end(), '\n')), c.runs) << ran;
    agent->RequestStop();
    run.join();
    agent.reset();
  }
}

// A page opener that stays as long as the browser it starts, as the desktop's opener does when
// no browser runs yet: it starts a long-lived child, notes "<its pid> <the child's pid>" as one
// line and waits for the child. Every child ends once the test releases them or its folder goes
// (or after five minutes, so that nothing outlives a broken run).
class HeldOpener {
 public:
  explicit HeldOpener(const fs::path& dir) : dir_(dir) {
    testing::WriteProgram(dir_ / "xdg-open",
                          "d='" + dir_.string() + "'\n"
                          "/bin/sh -c 'i=0; while [ ! -e \"$1/release\" ] && [ -d \"$1\" ] && [ $i -lt 3000 ]; do "
                          "sleep 0.1; i=$((i+1)); done' browser \"$d\" &\n"
                          "echo \"$$ $!\" >> \"$d/openers\"\n"
                          "wait $!");
  }
  ~HeldOpener() { Release(); }
  std::string Path() const { return (dir_ / "xdg-open").string(); }
  void Release() const { std::ofstream(dir_ / "release") << ""; }
  void Hold() const { fs::remove(dir_ / "release"); }
  // (opener, child) of every opener started so far.
  std::vector<std::pair<int, int>> Started() const {
    std::istringstream in(testing::ReadAll(dir_ / "openers"));
    std::vector<std::pair<int, int>> out;
    for (int opener = 0, child = 0; in >> opener >> child;) out.emplace_back(opener, child);
    return out;
  }

 private:
  fs::path dir_;
};

// Alive and not yet ended: a process that ended but was not reaped is a zombie ("Z").
bool Running(int pid) {
  const std::string stat = testing::ReadAll("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}
// Gone from the process table: it ended and its parent reaped it.
bool Reaped(int pid) { return !fs::exists("/proc/" + std::to_string(pid)); }

// How long the openers are watched to make sure the agent leaves them alone.
constexpr auto kLeftAloneWindow = 2s;

// A UI session past its handshake whose page opener is a held one.
class PageOpening : public Desktop {
 protected:
  void SetUp() override {
    ServeDisplay(kStandInDisplay);
    tools.xdg_open = opener.Path();
    StartUiSession(kGranted, true);
    ASSERT_TRUE(ui->WaitForMessage("sessionStatus disablefiletransfer")) << "the handshake is over";
  }

  testing::LogCapture log;
  testing::TempDir bin;
  HeldOpener opener{bin.path()};
};

// Openers that keep their browsers are bounded: a page asked for beyond them is logged and not
// opened (a page that appeared once some unrelated browser closed would surprise the user).
TEST_F(PageOpening, OpenersRunningAtOnceAreBounded) {
  const std::size_t cap = RemoteControlAgent::kMaxOpenersRunning;
  std::string clicks;
  for (std::size_t i = 0; i < cap + 1; ++i) clicks += "buttonClicked settings\n";
  ASSERT_TRUE(ui->SendBlock(clicks));
  const std::string dropped = " error launching url  too many programs started and still running";
  ASSERT_TRUE(WaitUntil([&] { return log.Has("RemoteControlAgent::handleUrl::", "[" + dropped + "]"); }, 30s))
      << log.Since();
  ASSERT_TRUE(WaitUntil([&] { return opener.Started().size() == cap; }, 30s));
  std::this_thread::sleep_for(kLeftAloneWindow);
  EXPECT_EQ(opener.Started().size(), cap) << "no opener beyond the bound";

  opener.Release();
  for (const auto& [pid, child] : opener.Started()) EXPECT_TRUE(WaitUntil([&] { return Reaped(pid); }, 30s));
  opener.Hold();
  ASSERT_TRUE(ui->SendBlock("buttonClicked settings"));
  EXPECT_TRUE(WaitUntil([&] { return opener.Started().size() == cap + 1; }, 30s)) << "room again once they ended";
}

// Each way a page is opened for the local user.
struct PageCase {
  const char* name;
  std::vector<std::string> gatewayLines;  // sent and handled first
  std::vector<std::string> uiBlocks;      // then these
  bool outcomeLogged;                     // the opener's end is logged as the page's outcome
};

void PrintTo(const PageCase& c, std::ostream* os) { *os << c.name; }

class PageOpeningByCaller : public PageOpening, public ::testing::WithParamInterface<PageCase> {};

// The opener runs as long as the browser it keeps: the agent never ends it, a stop of the session
// ends only the wait for it, and the agent reaps it once it ends.
TEST_P(PageOpeningByCaller, OpenerOutlivesTheSessionStopAndIsReaped) {
  const PageCase& c = GetParam();
  for (const auto& line : c.gatewayLines) gateway->SendText(line);
  Settle();
  for (const auto& block : c.uiBlocks) ASSERT_TRUE(ui->SendBlock(block));
  ASSERT_TRUE(WaitUntil([&] { return opener.Started().size() == 1; }, 30s)) << log.Since();
  const auto [pid, child] = opener.Started().front();

  agent->RequestStop();
  run.join();
  EXPECT_TRUE(WaitUntil([&] { return agent->RunningTasks() == 0; }, 30s)) << "the stop ends the wait for the opener";
  std::this_thread::sleep_for(kLeftAloneWindow);
  EXPECT_TRUE(Running(pid)) << "the opener is the desktop user's";
  EXPECT_TRUE(Running(child)) << "so is the browser it started";

  opener.Release();
  EXPECT_TRUE(WaitUntil([&] { return Reaped(pid); }, 30s)) << "reaped once it ended";
  if (c.outcomeLogged) {
    EXPECT_TRUE(WaitUntil([&] { return log.Has("RemoteControlAgent::handleUrl::", "[ url launched]"); }, 30s))
        << log.Since();
  }
}

INSTANTIATE_TEST_SUITE_P(
    EveryCaller, PageOpeningByCaller,
    ::testing::Values(PageCase{"RoleChange", {"ACT ROLE_CHANGE TURN_TO VIEWER"}, {}, true},
                      PageCase{"SettingsButton", {}, {"buttonClicked settings"}, true},
                      PageCase{"CallPage",
                               {R"(FWD TANDOR_CALL {"URL":"https://example.invalid/call","CALL_TYPE":"VOICE_CHAT",)"
                                R"("ACTION":"CALL_INIT"})"},
                               {"dialogResponse AVAccept"},
                               true},
                      PageCase{"SessionEndPage",
                               {R"(APPSERVER_NOTIFICATION {"msg_id":1,"url":"https://example.invalid/bye"})"},
                               {"buttonClicked exit"},
                               false}),
    [](const auto& info) { return std::string(info.param.name); });

// The programs the agent starts for the desktop user hold nothing of the agent's: no gateway
// connection, pipe or file; only standard input, output and error.
TEST_F(Desktop, ProgramsStartWithOnlyTheStandardDescriptors) {
  ASSERT_TRUE(kFakeBinReady);
  testing::TempDir listings;
  const fs::path page = listings.path() / "page", tool = listings.path() / "tool";
  tools.xdg_open = testing::WriteDescriptorLister(listings.path() / "xdg-open", page).string();
  testing::WriteDescriptorLister(FakeBin() / "gnome-terminal", tool);
  ServeDisplay(kStandInDisplay);
  StartUiSession(kGranted, true);
  ASSERT_TRUE(ui->WaitForMessage("sessionStatus disablefiletransfer")) << "the handshake is over";

  const struct {
    const char* what;
    std::function<void()> start;
    fs::path listing;
  } cases[] = {
      {"page opener", [&] { ASSERT_TRUE(ui->SendBlock("buttonClicked settings")); }, page},
      {"quick-launch tool", [&] { gateway->SendText("FWD QUICK_LAUNCH v1 QO_SYSTEM_TERMINAL"); }, tool},
  };
  for (const auto& c : cases) {
    c.start();
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(c.listing); })) << c.what;
    std::vector<int> fds;
    for (const auto& [fd, target] : testing::ListedDescriptors(c.listing)) fds.push_back(fd);
    EXPECT_EQ(fds, (std::vector<int>{0, 1, 2})) << c.what << ":\n" << testing::ReadAll(c.listing);
  }
  gateway->SendText("STOPMEET");
  ASSERT_EQ(WaitForExit(), "defer_Close");
}

// A user of this machine and what a program started as that user reports.
struct LocalUser {
  uid_t uid = 0;
  std::string name;
  std::string report;  // uid, gid, groups, HOME, USER and LOGNAME, one a line
};

std::optional<LocalUser> FindLocalUser(const std::string& name) {
  const passwd* pw = ::getpwnam(name.c_str());
  if (!pw || pw->pw_uid == 0) return std::nullopt;
  LocalUser u{pw->pw_uid, pw->pw_name, ""};
  const std::string home = pw->pw_dir;
  commonutils::process::RunOptions o;
  o.timeout = testing::kPatience;
  const auto groups = commonutils::process::RunProcess({"/usr/bin/id", "-G", u.name}, o);
  if (groups.status != 0) return std::nullopt;
  u.report = std::to_string(pw->pw_uid) + "\n" + std::to_string(pw->pw_gid) + "\n" + groups.output + home + "\n" +
             u.name + "\n" + u.name + "\n";
  return u;
}

// "nobody", and a user of this machine who has supplementary groups, when there is one.
std::vector<LocalUser> UsersToStartAs() {
  std::vector<LocalUser> users;
  if (auto nobody = FindLocalUser("nobody")) users.push_back(*nobody);
  ::setgrent();
  while (const group* g = ::getgrent()) {
    for (char** m = g->gr_mem; m && *m && users.size() < 2; ++m) {
      if (auto member = FindLocalUser(*m); member && member->name != "nobody") users.push_back(*member);
    }
  }
  ::endgrent();
  return users;
}

// What a program reports about the identity it runs under, into `out`.
std::string IdentityReporter(const fs::path& out) {
  const std::string o = "'" + out.string() + "'";
  return "{ /usr/bin/id -u; /usr/bin/id -g; /usr/bin/id -G; echo \"$HOME\"; echo \"$USER\"; echo \"$LOGNAME\"; "
         "echo \"$DISPLAY\"; echo \"$XAUTHORITY\"; } > " + o + ".tmp && mv " + o + ".tmp " + o;
}

// Root's session is the active one again after a test that changed it.
class AsLocalUser : public Desktop {
 protected:
  void TearDown() override {
    Desktop::TearDown();
    ActivateLocalUser(0, "root");
  }
  testing::LogCapture log;
};

// The agent runs as root: the programs it opens for the local user (a page, a quick-launch tool)
// run as the user of the active login session, with that user's groups and names and the display
// the agent found; with no such user they are not started, and the log says why.
TEST_F(AsLocalUser, ProgramsForTheLocalUserRunAsTheUserOfTheActiveSession) {
  ASSERT_TRUE(kFakeBinReady);
  ASSERT_EQ(::geteuid(), 0u) << "the agent must run as root here";
  const auto users = UsersToStartAs();
  ASSERT_FALSE(users.empty()) << "no user 'nobody' on this machine";
  testing::TempDir dir;
  OpenToOthers(dir.path());
  const fs::path reports = dir.path() / "reports";
  fs::create_directories(reports);
  fs::permissions(reports, fs::perms::all | fs::perms::sticky_bit);
  const fs::path page = reports / "page", tool = reports / "tool";
  tools.xdg_open = testing::WriteProgram(dir.path() / "xdg-open", IdentityReporter(page)).string();
  testing::WriteProgram(FakeBin() / "gnome-system-monitor", IdentityReporter(tool));
  commonutils::display::ProcessDisplayEnv().Set(kStandInDisplay);
  StartUiSession(kGranted, true);
  ASSERT_TRUE(ui->WaitForMessage("sessionStatus disablefiletransfer")) << "the handshake is over";
  auto open = [&] {
    ASSERT_TRUE(ui->SendBlock("buttonClicked settings"));
    gateway->SendText("FWD QUICK_LAUNCH v1 QO_SYSTEM_MONITOR");
  };

  for (const auto& user : users) {
    SCOPED_TRACE(user.name);
    ActivateLocalUser(user.uid, user.name, kStandInDisplay.display);
    fs::remove(page);
    fs::remove(tool);
    open();
    for (const auto& [what, report] : {std::pair{"page opener", page}, std::pair{"quick-launch tool", tool}}) {
      ASSERT_TRUE(WaitUntil([&] { return fs::exists(report); })) << what;
      // The display's authority file holds no cookie for it: the program is given none.
      EXPECT_EQ(testing::ReadAll(report), user.report + ":58\n\n") << what;
    }
  }

  const struct {
    const char* what;
    uid_t uid;
    const char* name;
    const char* why;
  } missing[] = {
      {"no active login session", 0, "", "no user of an active login session: "},
      {"a user the user database does not know", 4000000123u, "ghost", "user 4000000123 is not in the user database"},
  };
  for (const auto& m : missing) {
    SCOPED_TRACE(m.what);
    ActivateLocalUser(m.uid, m.name);
    fs::remove(page);
    fs::remove(tool);
    log.Mark();
    open();
    ASSERT_TRUE(WaitUntil([&] {
      const std::string logged = log.Since();
      return logged.find(logger::Md5Hex("RemoteControlAgent::handleUrl::") + " [ error launching url ") !=
                 std::string::npos &&
             logged.find(logger::Md5Hex("remoteControlAgent::handleQuickLaunch::") + " [ error launching application ") !=
                 std::string::npos;
    })) << log.Since();
    const std::string logged = log.Since();
    EXPECT_NE(logged.find(m.why), std::string::npos) << logged;
    Settle();
    EXPECT_FALSE(fs::exists(page)) << "no page opener started";
    EXPECT_FALSE(fs::exists(tool)) << "no tool started";
  }
  gateway->SendText("STOPMEET");
  ASSERT_EQ(WaitForExit(), "defer_Close");
}

// Every running process whose arguments or environment hold `secret`, with what holds it.
std::vector<std::string> ProcessesHolding(const std::string& secret) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename().string();
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), ::isdigit)) continue;
    for (const char* part : {"cmdline", "environ"}) {
      if (testing::ReadAll(entry.path() / part).find(secret) != std::string::npos)
        found.push_back(pid + "/" + part + ": " + testing::ReadAll(entry.path() / "cmdline"));
    }
  }
  return found;
}

// Undoes the escapes of an HTML attribute value.
std::string HtmlAttributeText(std::string s) {
  for (const auto& [from, to] : {std::pair{"&quot;", "\""}, std::pair{"&#39;", "'"}, std::pair{"&lt;", "<"},
                                 std::pair{"&gt;", ">"}, std::pair{"&amp;", "&"}}) {
    for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += std::strlen(to))
      s.replace(at, std::strlen(from), to);
  }
  return s;
}

// Undoes the escapes of a JavaScript string literal's body: \\, \", \/ and \uXXXX below 128.
std::string ScriptStringText(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out += s[i];
    } else if (s[i + 1] == 'u' && i + 5 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 2, 4), nullptr, 16));
      i += 5;
    } else {
      out += s[++i];
    }
  }
  return out;
}

// The text between `open` and the next `close` in `s`, or "" when not there.
std::string Between(const std::string& s, const std::string& open, const std::string& close) {
  const auto from = s.find(open);
  if (from == std::string::npos) return "";
  const auto to = s.find(close, from + open.size());
  return to == std::string::npos ? "" : s.substr(from + open.size(), to - from - open.size());
}

// The role-change page's address carries the session key and the account's AuthKey. Every user
// can read a program's arguments, so the opener gets the path of a page that forwards the browser
// to that address, readable by the local user alone, and no program's arguments or environment
// hold either key. The page goes once its opener has ended.
TEST_F(AsLocalUser, RoleChangePageKeepsTheKeysOutOfArgumentsAndEnvironments) {
  const auto nobody = FindLocalUser("nobody");
  ASSERT_TRUE(nobody) << "no user 'nobody' on this machine";
  const std::string tag = std::to_string(::getpid());
  settingsKey = "SESSIONKEY" + tag + "x";
  settingsAuthKey = "ACCOUNTAUTHKEY" + tag + "y";
  // Text a page must escape, in the one value that reaches the address unescaped.
  webServerName = "portal.example.invalid/</script>&amp;'<!--";
  const std::string address = "Https://" + webServerName + "/tandor-swap?key=" + settingsKey +
                              "&email=cust%40example.com&client_id=c0&authkey=" + settingsAuthKey + "&authtype=";
  testing::TempDir dir;
  OpenToOthers(dir.path());
  const fs::path seen = dir.path() / "seen", release = dir.path() / "release";
  fs::create_directories(seen);
  fs::permissions(seen, fs::perms::all | fs::perms::sticky_bit);
  // Notes its arguments, environment, identity and the page it was given, then stays until the
  // test lets it end.
  const std::string s = "'" + seen.string() + "'";
  tools.xdg_open = testing::WriteProgram(
                       dir.path() / "xdg-open",
                       "printf '%s\\n' \"$#\" \"$@\" > " + s + "/argv\n"
                       "tr '\\0' '\\n' < /proc/$$/environ > " + s + "/environ\n"
                       "/usr/bin/id -u > " + s + "/uid\n"
                       "cat \"$1\" > " + s + "/page\n"
                       "/usr/bin/stat -c '%a %u' \"$1\" \"$(dirname \"$1\")\" > " + s + "/modes\n"
                       "touch " + s + "/ready\n"
                       "i=0; while [ ! -e '" + release.string() + "' ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done")
                       .string();
  // A folder for the pages like the machine's temporary folder: every user may make entries.
  const fs::path pages = dir.path() / "pages";
  fs::create_directories(pages);
  fs::permissions(pages, fs::perms::all | fs::perms::sticky_bit);
  pageRoot = pages.string();
  commonutils::display::ProcessDisplayEnv().Set(kStandInDisplay);
  ActivateLocalUser(nobody->uid, nobody->name, kStandInDisplay.display);
  auto& gw = Granted();
  gw.SendText("ACT ROLE_CHANGE TURN_TO VIEWER");
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(seen / "ready"); })) << "the page opener was not started";

  for (const auto& secret : {settingsKey, settingsAuthKey}) {
    EXPECT_EQ(ProcessesHolding(secret), std::vector<std::string>{}) << secret;
  }
  std::istringstream argv(testing::ReadAll(seen / "argv"));
  std::string argc, pagePath;
  std::getline(argv, argc);
  std::getline(argv, pagePath);
  EXPECT_EQ(argc, "1");
  EXPECT_EQ(pagePath.find(settingsKey), std::string::npos) << pagePath;
  EXPECT_EQ(pagePath.find(settingsAuthKey), std::string::npos) << pagePath;
  ASSERT_TRUE(fs::path(pagePath).is_absolute()) << pagePath;
  const std::string environ = testing::ReadAll(seen / "environ");
  EXPECT_EQ(environ.find(settingsKey), std::string::npos);
  EXPECT_EQ(environ.find(settingsAuthKey), std::string::npos);

  const std::string html = testing::ReadAll(seen / "page");
  EXPECT_EQ(HtmlAttributeText(Between(html, "<meta http-equiv=\"refresh\" content=\"0; url=", "\"")), address) << html;
  EXPECT_EQ(ScriptStringText(Between(html, "location.replace(\"", "\");")), address) << html;
  // Nothing of the address ends the script or starts markup of its own.
  std::size_t scriptEnds = 0;
  for (auto at = html.find("</script>"); at != std::string::npos; at = html.find("</script>", at + 1)) ++scriptEnds;
  EXPECT_EQ(scriptEnds, 1u) << html;
  EXPECT_EQ(html.find("<!--"), std::string::npos) << html;
  const std::string id = std::to_string(nobody->uid);
  EXPECT_EQ(testing::ReadAll(seen / "uid"), id + "\n");
  EXPECT_EQ(testing::ReadAll(seen / "modes"), "600 " + id + "\n700 " + id + "\n") << "the page and its folder";

  std::ofstream(release) << "";
  ASSERT_EQ(WaitForExit(), "defer_Close");
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists(fs::path(pagePath).parent_path()); })) << "the page is removed";
}

}  // namespace
}  // namespace rc::agent
