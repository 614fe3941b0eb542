// The local user's side of a session: the UI's request pipe, its buttons and dialog answers,
// against the stand-in UI and the stand-in gateway.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "remotecontrol/session_fixture.hpp"
#include "remotecontrol/ui_pipe.hpp"
#include "remotecontrol/utils/utils.hpp"
#include "internal/commonutils/files/unique_fd.hpp"
#include "testing/child_process.hpp"
#include "testing/dbus_fixture.hpp"
#include "testing/fake_program.hpp"
#include "testing/log_capture.hpp"
#include "testing/process_bus_environment.hpp"
#include "testing/stand_in_ui.hpp"

namespace rc::agent {
namespace {

// The restart answer asks the login manager: the private bus is the system bus of this whole
// binary before anything opens a bus connection.
const bool kPrivateBus = (testing::ProcessBus(), true);

// A UI-mode session whose UI is the stand-in: the agent has asked the local user to approve.
class UiSession : public Session {
 public:
  // `plantedAnswer`: the request pipe is replaced by a regular file holding it.
  void Begin(const std::string& plantedAnswer = "") {
    privatePipes = true;
    ui = std::make_unique<testing::StandInUi>(app.path());
    ASSERT_EQ(::chmod(ui->RequestPipe().c_str(), requestMode), 0);
    if (!plantedAnswer.empty()) {
      fs::remove(ui->RequestPipe());
      std::ofstream(ui->RequestPipe()) << plantedAnswer;
    }
    testing::GatewayOptions o;
    o.handshake_reply = kGranted;
    gateway = std::make_unique<testing::StandInGateway>(o);
    AgentTiming t = Fast();
    t.pipeRetry = 50ms;
    t.system.restartHandOver = (app.path() / "restart" / "change").string();
    t.system.serviceHandOver = (app.path() / "service" / "change").string();
    t.system.unattendedConfig = (app.path() / "unattended.conf").string();
    t.system.setupWorkRoot = app.path().string();
    StartAgent(*gateway, t, true);
    ASSERT_TRUE(gateway->WaitForSessions(1));
    ASSERT_TRUE(UiSaw("dialogPrompt samecon")) << "the local user is asked";
  }
  void Approve() {
    ASSERT_TRUE(ui->SendBlock("dialogResponse screenSharingApproved"));
    Settle();
  }
  // Sync, then a ping through the gateway: its answer comes after every line written before.
  void Settle() {
    Sync();
    const std::string ping = "PINGGW " + std::to_string(++pings);
    gateway->SendText(ping);
    ASSERT_TRUE(WaitLine(ping + "\n"));
  }
  // Lines are handled in order: once the session details of a later block are back, every line
  // sent before has been handled.
  void Sync() {
    const std::size_t from = ui->Messages().size();
    // A block sent while the agent still holds the previous one open joins it: the leading
    // line end keeps the lines apart.
    ASSERT_TRUE(ui->SendBlock("\nSendSessionDetails"));
    ASSERT_TRUE(UiSaw("sessionKey ", from));
  }
  // What the UI received from message `from` on, as one text: two of the agent's writes that
  // follow each other closely can reach the UI as one message.
  std::string UiText(std::size_t from = 0) {
    std::string all;
    const auto messages = ui->Messages();
    for (std::size_t i = from; i < messages.size(); ++i) all += messages[i];
    return all;
  }
  bool UiSaw(const std::string& text, std::size_t from = 0) {
    return WaitUntil([&] { return UiText(from).find(text) != std::string::npos; });
  }
  bool WaitLine(const std::string& line, std::size_t count = 1) {
    return WaitUntil([&] { return Count(line) >= count; });
  }
  std::size_t Count(const std::string& line) {
    std::size_t n = 0;
    for (const auto& m : gateway->Received()) n += m.text && m.payload == line;
    return n;
  }
  // The gateway's text messages after the first `from`.
  std::vector<std::string> TextsFrom(std::size_t from) {
    std::vector<std::string> out;
    const auto all = gateway->Received();
    for (std::size_t i = from; i < all.size(); ++i)
      if (all[i].text && !all[i].payload.starts_with("PINGGW")) out.push_back(all[i].payload);
    return out;
  }
  void TearDown() override {
    if (agent) agent->RequestStop();
    if (run.joinable()) run.join();
    agent.reset();
    ui.reset();
  }

  std::unique_ptr<testing::StandInUi> ui;
  mode_t requestMode = 0600;  // of the UI's request pipe
  int pings = 0;
};

TEST_F(UiSession, ApprovalDenialAndTheButtons) {
  testing::LogCapture log;
  Begin();
  std::this_thread::sleep_for(testing::kQuietWindow);  // for sharing, which must not start before the answer
  EXPECT_EQ(Count("FWD SHARING_STATUS 1\n"), 0u) << "nothing before the local user answers";

  Approve();
  const fs::path config = app.path() / ".quvotandor/QuvoTandor/bin/tandor.conf";
  EXPECT_EQ(testing::ReadAll(config), R"({"Key":"K1"})");
  struct stat st {};
  ASSERT_EQ(::stat(config.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A second approval writes the file again; the approval token is not doubled.
  Approve();
  EXPECT_EQ(Count("FWD SHARING_STATUS 1\n"), 2u);
  EXPECT_EQ(agent->screenShare().sharingStatus.size(), 1u);

  // Stop then start in one block, in this order.
  std::size_t from = gateway->Received().size();
  ASSERT_TRUE(ui->SendBlock("buttonClicked stop\nbuttonClicked start"));
  Settle();
  EXPECT_EQ(TextsFrom(from), (std::vector<std::string>{"ATT SHARE STOP\n", "ATT SHARE START\n", "FWD SHARING_STATUS 1\n"}));
  EXPECT_FALSE(agent->screenShare().isStopped.load());
  EXPECT_EQ(agent->screenShare().screenSharingStatus.load(), kSharingStoppedByUser)
      << "the stop while paused marks sharing as stopped by the user";
  EXPECT_TRUE(UiSaw("sessionStatus disconnected\r\n"));
  // With "\r\n" line ends only the last line is a button: the others keep their "\r".
  from = gateway->Received().size();
  const std::size_t starts = Count("ATT SHARE START\n");
  ASSERT_TRUE(ui->SendBlock("buttonClicked stop\r\nbuttonClicked start\r\n"));
  ASSERT_TRUE(WaitLine("ATT SHARE START\n", starts + 1));
  Settle();
  EXPECT_EQ(TextsFrom(from), (std::vector<std::string>{"ATT SHARE START\n", "FWD SHARING_STATUS 1\n"}));

  // Chat goes to the gateway; an empty chat and a swap without a key send nothing.
  from = gateway->Received().size();
  ASSERT_TRUE(ui->SendBlock("chat\nbuttonClicked swapScreen\nchat hello there\nnonsense"));
  Settle();
  EXPECT_EQ(TextsFrom(from), std::vector<std::string>{"CMD CHAT MSG -1 hello there\r\n"});
  EXPECT_NE(log.Since().find("[unhandled message  nonsense]"), std::string::npos) << log.Since();

  ASSERT_TRUE(ui->SendBlock("dialogResponse screenSharingDenied"));
  ASSERT_TRUE(WaitLine("ATT STOP ME CUST_CLOSED\n"));
  EXPECT_EQ(Count("FWD SHARING_STATUS 2\n"), 1u);

  // The exit button ends the session on the customer's behalf.
  ASSERT_TRUE(ui->SendBlock("buttonClicked exit"));
  ASSERT_TRUE(WaitLine("ATT STOP ME CUST_CLOSED\n", 2));
  EXPECT_TRUE(UiSaw("sessionStatus exit\r\n"));
  EXPECT_EQ(WaitForExit(), "defer_Close");
}

TEST_F(UiSession, SessionDetailsWithAndWithoutAViewer) {
  Begin();
  std::size_t from = ui->Messages().size();
  Sync();
  // The session's feature list has chat only: the other three are reported as disabled.
  EXPECT_EQ(UiText(from),
            "sessionStatus disableannotaion\r\nsessionStatus disableswapscreen\r\nsessionStatus disablefiletransfer\r\n"
            "sessionStatus Connected\r\nsessionKey K1\r\n");

  gateway->SendText(Qs("v1", "VIEWER", "UP", "Tech One"));
  Approve();
  ASSERT_TRUE(UiSaw("sessionStatus TECH-NAME"));
  from = ui->Messages().size();
  Sync();
  EXPECT_TRUE(UiSaw("sessionKey K1\r\nsessionStatus TECH-NAME Tech%20One\r\n", from)) << UiText(from);
}

// The desktop's clipboard text reaches the viewers as one frame once the session is approved.
TEST_F(UiSession, ClipboardLineGoesToTheViewers) {
  Begin();
  Approve();
  ASSERT_TRUE(ui->SendBlock("clipboard from the desktop"));
  auto frame = gateway->WaitForMatch([](const testing::ReceivedMessage& m) { return !m.text; });
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->payload, "QB 16 CL TXT 11111 1 1 0 16 1\nfrom the desktopQB END 11111 1\n");
}

// Answers whose outcome is what reaches the gateway (or nothing), by row. The agent runs as root
// here and sends the chosen files for root's own session, which is on the display it serves (one
// no X server serves).
TEST_F(UiSession, AnswersAsTheyReachTheGateway) {
  const commonutils::display::DisplayEnv display{":58", "/tmp/ui-session.xauth"};
  const ServedUntilScopeEnd served(display);
  const testing::RootSessionUntilScopeEnd rootSession(display.display);
  testing::LogCapture log;
  Begin();
  // Arrival order differs from the order of the client ids.
  gateway->SendText(Qs("zeta", "VIEWER", "UP", "First In"));
  gateway->SendText(Qs("alpha", "VIEWER", "UP", "Second In"));
  Approve();
  ASSERT_TRUE(UiSaw("sessionStatus participantsAdd Second%20In"));

  const fs::path file = app.path() / "reportFTAccept.txt";
  std::ofstream(file) << "x";
  const std::string fileArg = "FileName " + utils::QueryEscape(file.string()) + " -1";
  struct Case {
    std::string answer;
    std::vector<std::string> sent;
    std::string logged;  // a log line's values, or ""
  };
  const Case cases[] = {
      {"user 1", {"ACT ROLE_CHANGE INITIATED zeta\n"}, ""},
      {"user 2", {"ACT ROLE_CHANGE INITIATED alpha\n"}, ""},
      {"user 0", {}, ""},
      {"user 3", {}, ""},
      {"user two", {}, " error parsing int "},
      {"user", {}, ""},
      {"swapRejected", {"ACT ROLE_CHANGE REJECTED USER_REJECTED\n"}, ""},
      {"controlApproved alpha", {"CTRL alpha ACCEPT\n"}, ""},
      {"controlApproved", {}, ""},
      {"FTAccept %zz", {}, " error decoding folder "},
      {"FTAccept %2Fhome%2Fme", {}, " decoded path /home/me"},
      // A path holding another answer's word never changes the answer; the offer itself goes
      // out as a binary frame.
      {fileArg, {}, "initiating file transfer for"},
      {"FileName " + utils::QueryEscape(app.path().string()) + " -1", {}, "sending folder as Zip"},
      {"FileName %2Fno%2Fsuch%2FcontrolApproved -1", {}, "file err"},
      {"concentuser ACCEPT v1 7", {}, "error get parsed protocol "},
      {"AVReject", {"FWD TANDOR_CALL {\"ACTION\":\"REJECTED\"}\n"}, ""},
      {"rebootCanceled", {}, " User rejected system reboot"},
      {"vksConfigureRejected", {"FWD SETUP_VKS_STATUS DENIED\r\n"}, ""},
      {"vksConfigureApproved", {}, ""},
      {"something else", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    log.Mark();
    const std::size_t from = gateway->Received().size();
    ASSERT_TRUE(ui->SendBlock("dialogResponse " + c.answer));
    Settle();
    EXPECT_EQ(TextsFrom(from), c.sent) << c.answer;
    if (!c.logged.empty()) {
      // Some answers log from their own task: wait for it.
      const bool found = WaitUntil([&] { return log.Since().find(c.logged) != std::string::npos; });
      EXPECT_TRUE(found) << c.answer << "\n" << log.Since();
    }
  }

  // The UI's report of a feature in use goes to the session's usage reports.
  log.Mark();
  ASSERT_TRUE(ui->SendBlock("monitorData Annotation"));
  Settle();
  EXPECT_TRUE(log.Has("RemoteControlAgent::handleMonitorData::", "[ monitor annoatation]")) << log.Since();
}

// Every line of the restart confirmation goes out before the login manager is asked.
TEST_F(UiSession, RestartConfirmationLineOrder) {
  auto& bus = testing::ProcessBus();
  ASSERT_TRUE(bus.SystemBusIsPrivate()) << "refusing to run against a real system bus";
  bus.Reset();
  bus.ClearCalls(testing::DbusFixture::kManager);
  Begin();
  Approve();
  const std::size_t from = gateway->Received().size();
  ASSERT_TRUE(ui->SendBlock("dialogResponse rebootInitiated"));
  Settle();
  EXPECT_EQ(TextsFrom(from), (std::vector<std::string>{"FWD REBOOT_STATUS INITIATED\n", "ATT CONN DOWN",
                                                       "FWD CONN_LOST_REASON TECH_REBOOT\n"}));
  EXPECT_EQ(bus.MethodCalls(testing::DbusFixture::kManager, "Reboot").size(), 1u);
  EXPECT_TRUE(fs::exists(app.path() / "restart" / "change")) << "the restart hand-over file";
}

TEST_F(UiSession, CallAnswerWithoutACallOpensNoPage) {
  testing::LogCapture log;
  Begin();
  Approve();
  ASSERT_TRUE(ui->SendBlock("dialogResponse AVAccept"));
  ASSERT_TRUE(WaitLine("FWD TANDOR_CALL {\"ACTION\":\"ANSWERED\"}\n"));
  EXPECT_TRUE(WaitUntil([&] {
    return log.Has("RemoteControlAgent::handleUrl::", "[ error launching url  not an http or https page]");
  })) << log.Since();
}

TEST_F(UiSession, DialogRectanglesKeepViewerClicksOff) {
  testing::XServer x;
  auto xinput = NewInput(x);
  ASSERT_TRUE(xinput);
  Begin();
  Approve();
  agent->SetInput(xinput);
  agent->SetMonitors({screen::Monitor{image::Rect(0, 0, 1920, 1080)}}, 0);
  gateway->SendText("M 5 5 0 0 0 0 1");
  std::pair<int, int> got;
  WaitUntil([&] { return (got = PointerOf(x)) == std::pair{5, 5}; });
  ASSERT_EQ(got, (std::pair{5, 5}));
  ASSERT_TRUE(ui->SendBlock("dialogResponse dialog_position d1 100 100 300 200"));
  Sync();
  gateway->SendText("M 150 150 0 0 0 0 1");
  std::this_thread::sleep_for(testing::kQuietWindow);  // for the move, which must not happen
  EXPECT_EQ(PointerOf(x), (std::pair{5, 5})) << "a move onto the dialog is withheld";
  ASSERT_TRUE(ui->SendBlock("dialogResponse delete_dialog d1"));
  Sync();
  gateway->SendText("M 150 150 0 0 0 0 1");
  WaitUntil([&] { return (got = PointerOf(x)) == std::pair{150, 150}; });
  EXPECT_EQ(got, (std::pair{150, 150}));
  agent->RequestStop();
  if (run.joinable()) run.join();
  agent->SetInput(nullptr);
  xinput->Cleanup();
}

// Only the UI's own FIFO in a folder nobody else can write is read.
TEST(UiPipe, PlantedPipesAreRefused) {
  testing::TempDir dir;
  const fs::path d = dir.path();
  ASSERT_EQ(::mkfifo((d / "good").c_str(), 0600), 0);
  std::ofstream(d / "regular") << "dialogResponse screenSharingApproved\n";
  fs::create_symlink(d / "good", d / "link");
  ASSERT_EQ(::mkfifo((d / "foreign").c_str(), 0600), 0);
  ASSERT_EQ(::chown((d / "foreign").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::mkfifo((d / "groupwritable").c_str(), 0600), 0);
  ASSERT_EQ(::chmod((d / "groupwritable").c_str(), 0620), 0);
  ASSERT_EQ(::mkfifo((d / "groupreadable").c_str(), 0600), 0);
  ASSERT_EQ(::chmod((d / "groupreadable").c_str(), 0640), 0);
  ASSERT_EQ(::mkfifo((d / "readable").c_str(), 0600), 0);
  ASSERT_EQ(::chmod((d / "readable").c_str(), 0604), 0);
  fs::create_directory(d / "inner");
  ASSERT_EQ(::mkfifo((d / "inner" / "myfifo").c_str(), 0600), 0);
  fs::create_directory_symlink(d / "inner", d / "folderlink");
  fs::create_directory(d / "open");
  ASSERT_EQ(::chmod((d / "open").c_str(), 0777), 0);
  ASSERT_EQ(::mkfifo((d / "open" / "myfifo").c_str(), 0600), 0);
  const std::pair<fs::path, bool> cases[] = {
      {d / "good", true},           {d / "regular", false},      {d / "link", false},
      {d / "foreign", false},       {d / "groupwritable", false}, {d / "open" / "myfifo", false},
      {d / "groupreadable", false}, {d / "readable", false},      {d / "folderlink" / "myfifo", false},
      {d / "inner" / "myfifo", true}, {d / "missing", false},
  };
  for (const auto& [path, trusted] : cases) {
    auto fd = OpenTrustedFifo(path.string());
    EXPECT_EQ(fd.has_value(), trusted) << path << (fd ? "" : fd.error().why);
    if (fd) ::close(*fd);
  }
  EXPECT_TRUE(OpenTrustedFifo((d / "missing").string()).error().missing);
  EXPECT_FALSE(OpenTrustedFifo((d / "regular").string()).error().missing);
}

TEST(UiPipe, LongBlocksAreCutAndTheReadStops) {
  testing::TempDir dir;
  const fs::path fifo = dir.path() / "myfifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto fd = OpenTrustedFifo(fifo.string());
  ASSERT_TRUE(fd);
  std::jthread writer([&] {
    const int w = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    const std::string block = "first\n" + std::string(3 << 20, 'x');
    for (std::size_t done = 0; done < block.size();) {
      const ssize_t n = ::write(w, block.data() + done, block.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(w);
  });
  UiBlock block = ReadUiBlock(*fd, {}, 1 << 20);
  writer.join();
  EXPECT_EQ(block.text.size(), std::size_t{1} << 20);
  EXPECT_EQ(block.dropped, (std::size_t{3} << 20) + 6 - (std::size_t{1} << 20));
  EXPECT_TRUE(block.text.starts_with("first\n"));

  // A writer that keeps its end open never holds the reader past a stop.
  const int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(w, 0);
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  block = ReadUiBlock(*fd, stop.get_token());
  EXPECT_TRUE(block.stopped);
  ::close(w);
  ::close(*fd);

  EXPECT_EQ(SplitUiBlock("  \r\n a\r\n\nb \r\n"), (std::vector<std::string>{"a\r", "", "b"}));
  EXPECT_TRUE(SplitUiBlock(" \n\t ").empty());
}

// A request pipe that other users can read hands them the UI's requests before the agent reads
// them: the agent leaves it alone until only its owner can use it.
TEST_F(UiSession, ARequestPipeOthersCanReadIsRefused) {
  testing::LogCapture log;
  // Another user reaches the pipe through its folder, which only its owner can write.
  ASSERT_EQ(::chmod(app.path().c_str(), 0755), 0);
  requestMode = 0644;
  Begin();
  // That user holds the pipe open for reading from now on and takes whatever is written to it:
  // every block reaches that user unless the agent takes some.
  const fs::path taken = app.path() / "taken";
  commonutils::files::UniqueFd out{::open(taken.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)};
  ASSERT_GE(out.get(), 0);
  testing::ChildOptions o;
  o.stdout_fd = out.get();
  pid_t other = testing::SpawnChild(
      {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c",
       "import os, sys, time\n"
       "fd = os.open(sys.argv[1], os.O_RDONLY | os.O_NONBLOCK)\n"
       "sys.stdout.buffer.write(b'holding\\n'); sys.stdout.flush()\n"
       "while True:\n"
       "    try: data = os.read(fd, 65536)\n"
       "    except BlockingIOError: data = b''\n"
       "    if data: sys.stdout.buffer.write(data); sys.stdout.flush()\n"
       "    else: time.sleep(0.01)\n",
       ui->RequestPipe().string()},
      o);
  ASSERT_GT(other, 0);
  struct StopAtEnd {
    pid_t& pid;
    ~StopAtEnd() { testing::StopChild(pid); }
  } stopOther{other};
  // Blocks sent before would meet only the agent's brief opens of the pipe to check it: a block
  // written then is dropped with the agent's close.
  ASSERT_TRUE(WaitUntil([&] { return testing::ReadAll(taken).starts_with("holding\n"); })) << "the other user's reader";
  EXPECT_TRUE(WaitUntil([&] {
    return log.Has("RemoteControlAgent::tandorStatusPipeReader::",
                   "[ refusing request pipe  " + ui->RequestPipe().string() + " pipe open to other users 0644]");
  })) << log.Since();

  constexpr std::size_t kBlocks = 5;
  for (std::size_t i = 0; i < kBlocks; ++i) ASSERT_TRUE(ui->SendBlock("dialogResponse screenSharingApproved"));
  auto takenByOther = [&] {
    const std::string text = testing::ReadAll(taken);
    std::size_t n = 0;
    for (std::size_t at = 0; (at = text.find("screenSharingApproved", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  EXPECT_TRUE(WaitUntil([&] { return takenByOther() == kBlocks; }))
      << takenByOther() << " of " << kBlocks << ": the agent read the others";
  EXPECT_EQ(Count("FWD SHARING_STATUS 1\n"), 0u) << "a line the agent read";
  EXPECT_EQ(log.Since().find("dialog response received"), std::string::npos) << log.Since();
  // Until it goes, the other user would take the owner's next blocks too.
  testing::StopChild(other);

  // Once only its owner can use the pipe, the agent reads it.
  ASSERT_EQ(::chmod(ui->RequestPipe().c_str(), 0600), 0);
  Approve();
  EXPECT_EQ(Count("FWD SHARING_STATUS 1\n"), 1u);
}

// The approval configuration file holds the session key: it is written only through folders
// that neither a link nor another user can redirect. The session is approved all the same.
struct ConfigFolderCase {
  const char* name;
  std::function<void(const fs::path& bin, const fs::path& elsewhere)> change;
  bool needsRoot;  // gives a folder to another user
  friend void PrintTo(const ConfigFolderCase& c, std::ostream* os) { *os << c.name; }
};

class UiSessionConfigFolder : public UiSession, public ::testing::WithParamInterface<ConfigFolderCase> {};

TEST_P(UiSessionConfigFolder, ApprovalConfigIsNotWrittenThroughIt) {
  if (GetParam().needsRoot && ::geteuid() != 0) GTEST_SKIP() << "needs to give a folder to another user";
  testing::LogCapture log;
  Begin();
  Settle();  // the session's connection is the agent's: the approval's line can go out
  const fs::path bin = app.path() / ".quvotandor/QuvoTandor/bin";
  const fs::path elsewhere = app.path() / "elsewhere";
  fs::create_directories(elsewhere);
  GetParam().change(bin, elsewhere);
  log.Mark();
  Approve();
  EXPECT_EQ(Count("FWD SHARING_STATUS 1\n"), 1u) << "approved all the same";
  EXPECT_FALSE(fs::exists(fs::symlink_status(elsewhere / "tandor.conf")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(bin / "tandor.conf")));
  EXPECT_NE(log.Since().find(" error writing file "), std::string::npos) << log.Since();
}

INSTANTIATE_TEST_SUITE_P(
    Refused, UiSessionConfigFolder,
    ::testing::Values(
        ConfigFolderCase{"BinIsALink",
                         [](const fs::path& bin, const fs::path& elsewhere) {
                           fs::remove_all(elsewhere);
                           fs::rename(bin, elsewhere);
                           fs::create_directory_symlink(elsewhere, bin);
                         },
                         false},
        ConfigFolderCase{"AFolderOthersCanWrite",
                         [](const fs::path& bin, const fs::path&) { fs::permissions(bin.parent_path(), fs::perms::all); },
                         false},
        ConfigFolderCase{"AFolderItsGroupCanWrite",
                         [](const fs::path& bin, const fs::path&) {
                           fs::permissions(bin.parent_path().parent_path(), fs::perms::group_write, fs::perm_options::add);
                         },
                         false},
        ConfigFolderCase{"AFolderOfAnotherUser",
                         [](const fs::path& bin, const fs::path&) { ASSERT_EQ(::chown(bin.c_str(), 65534, 65534), 0); },
                         true}),
    [](const ::testing::TestParamInfo<ConfigFolderCase>& info) { return std::string(info.param.name); });

TEST_F(UiSession, AnswerInAPlantedFileNeverApproves) {
  testing::LogCapture log;
  Begin("dialogResponse screenSharingApproved\n");
  EXPECT_TRUE(WaitUntil([&] { return log.Since().find("not a named pipe") != std::string::npos; })) << log.Since();
  std::this_thread::sleep_for(testing::kQuietWindow);  // for sharing and more refusals, which must not come
  EXPECT_EQ(Count("FWD SHARING_STATUS 1\n"), 0u);
  std::size_t refusals = 0;
  const std::string text = log.Since();
  for (std::size_t at = 0; (at = text.find(" refusing request pipe ", at)) != std::string::npos; ++at) ++refusals;
  EXPECT_EQ(refusals, 1u) << "reported once, not at every retry";

  // Once the UI's own pipe is back, the reader takes it up again.
  fs::remove(ui->RequestPipe());
  ASSERT_EQ(::mkfifo(ui->RequestPipe().c_str(), 0600), 0);
  Approve();
  EXPECT_EQ(Count("FWD SHARING_STATUS 1\n"), 1u);
}

}  // namespace
}  // namespace rc::agent
