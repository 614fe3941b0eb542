// File transfer through a whole agent session: the stand-in gateway plays the viewers, the
// stand-in UI records the prompts, and the local user's answers are called as the UI reader does.

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <future>
#include <numeric>

#include <fmt/format.h>
#include <random>
#include <set>

#include "internal/commonutils/display/display_env.hpp"
#include "internal/commonutils/process/command_runner.hpp"
#include "internal/commonutils/user/session_paths.hpp"
#include "remotecontrol/session_fixture.hpp"
#include "testing/gated_folder.hpp"
#include "testing/fake_program.hpp"
#include "testing/gateway/file_viewer.hpp"
#include "testing/log_capture.hpp"
#include "testing/memory_folder.hpp"
#include "testing/process_bus_environment.hpp"
#include "testing/stand_in_ui.hpp"

namespace rc::agent {
namespace {

// The display the agent serves: one no X server serves, with an authority file that is not there.
const commonutils::display::DisplayEnv kServed{":58", "/tmp/file-transfer.xauth"};

// The agent runs as root here, and root's own login session, on the display the agent serves, is
// the active one unless a test says otherwise: the agent receives and sends files with root's
// rights, as for a root desktop.
class LocalUserOfRoot : public ::testing::Environment {
 public:
  void SetUp() override {
    commonutils::display::ProcessDisplayEnv().Set(kServed);
    testing::ActivateLocalUser(0, "root", kServed.display);
  }
};
[[maybe_unused]] const auto* const kLocalUserOfRoot = ::testing::AddGlobalTestEnvironment(new LocalUserOfRoot);

// The local user is `name` (uid `uid`), its session on `display`, until this goes; then root's
// session on the display served is the active one again.
class LocalUser : public testing::LocalUserUntilScopeEnd {
 public:
  LocalUser(uid_t uid, const std::string& name, const std::string& display = kServed.display)
      : LocalUserUntilScopeEnd(uid, name, display, kServed.display) {}
};

constexpr std::int64_t kPart = 40000;
// The size offered for files of tests that are not about the offered size: above all they send.
constexpr std::int64_t kAnySize = std::int64_t{1} << 24;
// How long a test waits for something that must happen.
constexpr auto kPatience = 60s;

using testing::ReadAll;
using testing::WriteAll;

// Bytes that hold the file-transfer keywords themselves, then noise.
std::string Content(std::size_t size, unsigned seed) {
  static const std::string kWords = "\nFT PERMIT FILE v1 9 9 evil\nFWD FT STOP 501\nQB END FT 501 3\nFT FB ";
  std::string s(size, '\0');
  std::mt19937 gen(seed);
  for (std::size_t i = 0; i < size; ++i) s[i] = i < kWords.size() ? kWords[i] : static_cast<char>(gen());
  return s;
}

// The names in `folder`, hidden ones included.
std::set<std::string> Names(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
  return out;
}

// Descriptors of this process (the agent's) open on files in `folder`.
std::size_t OpenIn(const fs::path& folder) {
  const fs::path real = fs::canonical(folder);
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(e.path(), ec);
    if (!ec && target.parent_path() == real) ++n;
  }
  return n;
}

std::string Enc(const fs::path& p) {
  std::string out;
  for (unsigned char c : p.string()) {
    if (std::isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;
constexpr uid_t kThirdUser = 4000123;  // a user the machine does not know

// Makes `path` belong to `uid`:`gid` with `mode`.
void Own(const fs::path& path, uid_t uid, gid_t gid, mode_t mode) {
  EXPECT_EQ(::lchown(path.c_str(), uid, gid), 0) << path;
  EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
}
fs::path OwnFolder(const fs::path& path, uid_t uid, gid_t gid, mode_t mode) {
  fs::create_directories(path);
  Own(path, uid, gid, mode);
  return path;
}
fs::path OwnFile(const fs::path& path, const std::string& content, uid_t uid, gid_t gid, mode_t mode) {
  WriteAll(path, content);
  Own(path, uid, gid, mode);
  return path;
}

// Folders of a desktop where "nobody" is the local user, below one every user may pass through:
// the user's own, one every user may write (sticky, as /tmp is), root's, a third user's, and in
// the user's own a link to root's.
struct UserFolders {
  UserFolders() {
    Own(top.path(), 0, 0, 0711);
    OwnFolder(mine, kNobody, kNogroup, 0755);
    OwnFolder(shared, 0, 0, 01777);
    OwnFolder(roots, 0, 0, 0755);
    OwnFolder(third, kThirdUser, kThirdUser, 0700);
    fs::create_directory_symlink(roots, linkToRoots);
  }
  testing::TempDir top;
  const fs::path mine = top.path() / "mine", shared = top.path() / "shared", roots = top.path() / "roots",
                 third = top.path() / "third", linkToRoots = mine / "to-roots";
};

// The agent serves a display that is not the desktop user's: a display manager's, whose X server's
// authority file only root can read, until this goes. Where the login manager puts the desktop
// user's session meanwhile, as in the moment after a switch of users: on another display, or on
// none while the user holds no cookie of this one; and the reason the log gives, naming the user,
// the session's display and the display served.
struct OthersDisplay {
  OthersDisplay() { EXPECT_EQ(::chmod(x.auth_file().c_str(), 0600), 0); }

  struct Elsewhere {
    const char* what;
    std::string display;  // the session's
    std::string why;
  };
  std::vector<Elsewhere> Sessions() const {
    const std::string elsewhere = ":" + std::to_string(x.number() + 5);
    const std::string refused = "not acting for the desktop user nobody: ";
    return {{"its session on another display", elsewhere,
             refused + "its session is on display " + elsewhere + ", the display served is " + x.display()},
            {"its session on no display", "",
             refused + "its session names no display and the user holds no cookie of the display served " +
                 x.display()}};
  }

  testing::XServer x;
  const ServedUntilScopeEnd served{{x.display(), x.auth_file()}};
};

// The agent's answer to one offered file.
enum class Answer { None, Accepted, Refused };
std::ostream& operator<<(std::ostream& out, Answer a) {
  return out << (a == Answer::Accepted ? "accepted" : a == Answer::Refused ? "refused" : "none");
}

class FileTransfer : public Session {
 protected:
  void SetUp() override {
    privatePipes = true;
    ui = std::make_unique<testing::StandInUi>(app.path());
    fs::create_directories(privateRoot());
    testing::GatewayOptions o;
    o.handshake_reply = kGranted;
    gateway = std::make_unique<testing::StandInGateway>(o);
    AgentTiming t = Fast();
    t.fileTransfer.viewerWait = 10s;  // generous: a loaded machine must not look like a silent viewer
    t.fileTransfer.presencePoll = 50ms;
    t.zip.privateRoot = privateRoot();
    t.zip.maxSize = zipLimit_;
    t.dial.dial.timeouts.write = writeDeadline_;
    StartAgent(*gateway, t, true);
    ASSERT_TRUE(gateway->WaitForSessions(1));
    ASSERT_TRUE(WaitUntil([&] { return agent->CurrentFileTransfer() != nullptr; }));
  }

  fs::path privateRoot() const { return app.path() / "private"; }
  fs::path Dir(const std::string& name) {
    fs::create_directories(app.path() / name);
    return app.path() / name;
  }

  // Every message sent before this has been handled by the dispatcher.
  void Barrier() {
    const std::string line = "PINGGW " + std::to_string(++pings_);
    gateway->SendText(line);
    ASSERT_TRUE(gateway->WaitForMatch([&](const testing::ReceivedMessage& m) { return m.text && m.payload == line + "\n"; }));
  }

  // Viewer side of a reception.
  void Offer(const std::vector<std::pair<int, std::string>>& files, std::int64_t size = kAnySize) {
    std::string body;
    for (const auto& [id, name] : files) body += fmt::format("FT PERMIT FILE v1 {} {} {}\n", id, size, name);
    gateway->SendViewerFrame(fmt::format("QB {} FT PERMIT v1 1 1 0 {}", body.size(), body.size()), body,
                             "QB END FT v1 1");
  }
  // Offers and waits for the UI's prompt of this very offer.
  void OfferAndWait(const std::vector<std::pair<int, std::string>>& files, const std::string& names,
                    std::int64_t size = kAnySize) {
    const std::size_t from = ui->Messages().size();
    Offer(files, size);
    ASSERT_TRUE(ui->WaitForMessage("dialogPrompt fileTransferReceive " + names + "\r\n", 30s, from));
  }
  void Part(int id, std::int64_t p, std::int64_t total, const std::string& data, std::int64_t announced = -1,
            std::int64_t trailerWord = -1) {
    const std::int64_t n = announced < 0 ? static_cast<std::int64_t>(data.size()) : announced;
    gateway->SendViewerFrame(fmt::format("QB {} FT FB {} -1 {} {} {} {} v1", n, id, p, total, (p - 1) * kPart, n), data,
                             fmt::format("QB END FT {} {}", id, trailerWord < 0 ? p : trailerWord));
  }
  static std::int64_t PartsOf(std::int64_t size) { return std::max<std::int64_t>(1, (size + kPart - 1) / kPart); }
  void SendFile(int id, const std::string& content) {
    const std::int64_t total = PartsOf(static_cast<std::int64_t>(content.size()));
    for (std::int64_t p = 1; p <= total; ++p) {
      const auto off = static_cast<std::size_t>((p - 1) * kPart);
      Part(id, p, total, content.substr(off, static_cast<std::size_t>(kPart)));
    }
  }
  static std::string AckLine(int id, std::int64_t p) { return fmt::format("FWD FT ACK {} {} {}\n", id, p, p * kPart); }
  bool WaitAck(int id, std::int64_t p) {
    const std::string line = AckLine(id, p);
    return gateway->WaitForMatch([&](const testing::ReceivedMessage& m) { return m.text && m.payload == line; })
        .has_value();
  }
  std::vector<std::string> Acks(int id) { return Lines(*gateway, fmt::format("FWD FT ACK {} ", id)); }
  std::size_t Answers(int id) {
    std::size_t n = 0;
    for (const auto& m : gateway->Received())
      if (!m.text && m.payload.find(fmt::format("\nFT ID FILE {} -1 ", id)) != std::string::npos) ++n;
    return n;
  }
  void Accept(const fs::path& folder) { agent->AnswerFileOffer(true, Enc(folder)); }
  // Accepts and waits for the answer to the offer of `id`.
  void AcceptAndWait(const fs::path& folder, int id) {
    Accept(folder);
    const std::string answer = fmt::format("\nFT ID FILE {} -1 ", id);
    ASSERT_TRUE(gateway->WaitForMatch([&](const auto& m) { return !m.text && m.payload.find(answer) != std::string::npos; },
                                      kPatience));
  }
  static std::string CancelLine(int id, const std::string& name) {
    return fmt::format("FWD FT PERMIT CANCEL {} {}\n", id, name);
  }
  // How the agent answered the offer of `id`: waits for its answer frame or its cancel line.
  Answer AnswerTo(int id, const std::string& name) {
    Answer got = Answer::None;
    WaitUntil([&] {
      if (Answers(id) > 0) got = Answer::Accepted;
      if (!Lines(*gateway, CancelLine(id, name)).empty()) got = Answer::Refused;
      return got != Answer::None;
    }, kPatience);
    return got;
  }
  // Waits for `path` to reach `exists`.
  static bool WaitPath(const fs::path& path, bool exists) {
    return WaitUntil([&] {
      std::error_code ec;
      return fs::exists(fs::symlink_status(path, ec)) == exists;
    });
  }
  std::vector<fs::path> Archives() {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(privateRoot()))
      if (e.path().filename() == "FileDownload.zip") out.push_back(e.path());
    return out;
  }

  std::unique_ptr<testing::StandInUi> ui;
  int pings_ = 0;
  std::uint64_t zipLimit_ = 100000;
  std::chrono::milliseconds writeDeadline_ = conn::Timeouts{}.write;
};

TEST_F(FileTransfer, ReceivedFilesArriveWholeWithAnAckAtEveryThirdPartAndTheLast) {
  const fs::path folder = Dir("in");
  gateway->SendText("FT PERMIT v1 1 QBID7");
  const std::vector<std::size_t> sizes = {0, 1, 40000, 40001, 120000, 3000017};
  const mode_t mask = ::umask(0);
  ::umask(mask);
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE(sizes[i]);
    const int id = 600 + static_cast<int>(i);
    const std::string name = fmt::format("f{}.bin", i);
    const std::size_t prompts = ui->MessagesStartingWith("dialogPrompt fileTransferReceive").size();
    Offer({{id, name}}, static_cast<std::int64_t>(sizes[i]));
    ASSERT_TRUE(ui->WaitForMessage("dialogPrompt fileTransferReceive " + name + "\r\n", 30s, 0));
    EXPECT_EQ(ui->MessagesStartingWith("dialogPrompt fileTransferReceive").size(), prompts + 1);
    Accept(folder);
    const std::string payload = fmt::format("FT ID FILE {} -1 {}", id, name);
    const std::string answer =
        fmt::format("QB {} FT ID 1 1 1 0 {}\n{}QB END FT QBID7 1\n", payload.size(), payload.size(), payload);
    ASSERT_TRUE(gateway->WaitForMatch([&](const testing::ReceivedMessage& m) { return !m.text && m.payload == answer; }));

    const std::string content = Content(sizes[i], static_cast<unsigned>(i));
    SendFile(id, content);
    const std::int64_t total = PartsOf(static_cast<std::int64_t>(sizes[i]));
    ASSERT_TRUE(WaitAck(id, total));
    Barrier();
    std::vector<std::string> expected;
    for (std::int64_t p = 1; p <= total; ++p)
      if (p % 3 == 0 || p == total) expected.push_back(AckLine(id, p));
    EXPECT_EQ(Acks(id), expected);
    EXPECT_TRUE(ReadAll(folder / name) == content) << "the received file differs";
    struct stat st {};
    ASSERT_EQ(::lstat((folder / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
  }
}

TEST_F(FileTransfer, ReceivedFileTakesTheModeTheUmaskLeaves) {
  struct Case {
    mode_t umask;
    mode_t mode;
  };
  const Case cases[] = {{002, 0664}, {022, 0644}, {077, 0600}};
  const fs::path folder = Dir("in");
  int id = 900;
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("umask {:03o}", c.umask));
    const std::string name = fmt::format("m{}.bin", ++id);
    OfferAndWait({{id, name}}, name);
    AcceptAndWait(folder, id);
    const mode_t before = ::umask(c.umask);
    Part(id, 1, 2, "first, ");
    Part(id, 2, 2, "last");
    const bool acknowledged = WaitAck(id, 2);
    ::umask(before);
    ASSERT_TRUE(acknowledged);
    struct stat st {};
    ASSERT_EQ(::lstat((folder / name).c_str(), &st), 0);
    EXPECT_EQ(fmt::format("{:04o}", st.st_mode & 0777), fmt::format("{:04o}", c.mode));
    EXPECT_EQ(ReadAll(folder / name), "first, last");
  }
}

TEST_F(FileTransfer, RepeatedPartIsAcknowledgedAgainButWrittenOnce) {
  const fs::path folder = Dir("in");
  OfferAndWait({{501, "r.bin"}}, "r.bin");
  Accept(folder);
  ASSERT_TRUE(gateway->WaitForMatch([](const auto& m) { return !m.text && m.payload.find("FT ID FILE 501") != std::string::npos; }));
  const std::string content = Content(130000, 3);
  Part(501, 1, 4, content.substr(0, 40000));
  Part(501, 1, 4, content.substr(0, 40000));
  Part(501, 2, 4, content.substr(40000, 40000));
  Part(501, 3, 4, content.substr(80000, 40000));
  Part(501, 3, 4, content.substr(80000, 40000));
  Part(501, 4, 4, content.substr(120000));
  ASSERT_TRUE(WaitAck(501, 4));
  EXPECT_EQ(Acks(501), (std::vector<std::string>{AckLine(501, 3), AckLine(501, 3), AckLine(501, 4)}));
  EXPECT_TRUE(ReadAll(folder / "r.bin") == content);
}

TEST_F(FileTransfer, ExistingFileIsReplacedAndALinkThereIsNotFollowed) {
  const fs::path folder = Dir("in");
  const fs::path outside = app.path() / "outside.txt";
  WriteAll(outside, "keep me");
  WriteAll(folder / "a.bin", std::string(90000, 'o'));
  fs::create_symlink(outside, folder / "b.bin");
  OfferAndWait({{501, "a.bin"}, {502, "b.bin"}}, "a.bin b.bin");
  Accept(folder);
  ASSERT_TRUE(gateway->WaitForMatch([](const auto& m) { return !m.text && m.payload.find("FT ID FILE 502") != std::string::npos; }));
  SendFile(501, "new a");
  SendFile(502, "new b");
  ASSERT_TRUE(WaitAck(501, 1));
  ASSERT_TRUE(WaitAck(502, 1));
  EXPECT_EQ(ReadAll(folder / "a.bin"), "new a");
  EXPECT_FALSE(fs::is_symlink(folder / "b.bin"));
  EXPECT_EQ(ReadAll(folder / "b.bin"), "new b");
  EXPECT_EQ(ReadAll(outside), "keep me");
}

TEST_F(FileTransfer, StopDeletesThePartialFile) {
  const fs::path folder = Dir("in");
  OfferAndWait({{501, "s.bin"}}, "s.bin");
  Accept(folder);
  ASSERT_TRUE(gateway->WaitForMatch([](const auto& m) { return !m.text && m.payload.find("FT ID FILE 501") != std::string::npos; }));
  Part(501, 1, 3, std::string(40000, 'x'));
  Barrier();
  EXPECT_EQ(Names(folder).size(), 1u) << "the part is kept";
  gateway->SendText("FWD FT STOP 999");  // unknown: claimed, nothing else
  gateway->SendText("FWD FT STOP 501");
  Part(501, 2, 3, std::string(40000, 'y'));
  Part(501, 3, 3, std::string(10, 'z'));
  Barrier();
  EXPECT_TRUE(Names(folder).empty());
  EXPECT_TRUE(Acks(501).empty());
}

TEST_F(FileTransfer, FileOfTheSameNameStaysUntilTheLastPartArrives) {
  enum class End { Stop, Complete, Drop };
  struct Case {
    const char* name;
    End end;
    std::string after;  // the file under its name at the end
  };
  // The dropped connection goes last: the agent then serves a new one.
  const Case cases[] = {
      {"stopped by the viewer", End::Stop, "the customer's own"},
      {"received whole", End::Complete, "first half, second half"},
      {"connection dropped", End::Drop, "the customer's own"},
  };
  int id = 700;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    const fs::path folder = Dir(fmt::format("over{}", id));
    WriteAll(folder / "doc.txt", "the customer's own");
    OfferAndWait({{id, "doc.txt"}}, "doc.txt");
    AcceptAndWait(folder, id);
    Part(id, 1, 2, "first half, ");
    Barrier();
    EXPECT_EQ(ReadAll(folder / "doc.txt"), "the customer's own") << "one part is no file yet";
    EXPECT_EQ(Names(folder).size(), 2u) << "the parts are kept under a name of their own";
    switch (c.end) {
      case End::Stop:
        gateway->SendText(fmt::format("FWD FT STOP {}", id));
        Barrier();
        break;
      case End::Complete:
        Part(id, 2, 2, "second half");
        ASSERT_TRUE(WaitAck(id, 2));
        break;
      case End::Drop:
        gateway->Drop();
        ASSERT_TRUE(gateway->WaitForSessions(2));
        EXPECT_TRUE(WaitUntil([&] { return Names(folder).size() == 1; }, kPatience));
        break;
    }
    EXPECT_EQ(Names(folder), std::set<std::string>{"doc.txt"});
    EXPECT_EQ(ReadAll(folder / "doc.txt"), c.after);
  }
}

TEST_F(FileTransfer, PartUpToTwoBytesLongerThanAnnouncedIsWrittenByItsAnnouncedLength) {
  struct Case {
    std::string payload;
    std::string written;  // empty: the reader drops the payload, nothing is written or acknowledged
  };
  const Case cases[] = {
      {"hello", "hello"},
      {"hello\n", "hello"},
      {"hello\r\n", "hello"},
      {"hello\r\n!", ""},
  };
  const fs::path folder = Dir("in");
  std::vector<std::pair<int, std::string>> files;
  std::string names;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    files.emplace_back(501 + static_cast<int>(i), fmt::format("t{}.txt", i));
    names += (i ? " " : "") + files.back().second;
  }
  OfferAndWait(files, names);
  AcceptAndWait(folder, files.back().first);
  for (std::size_t i = 0; i < std::size(cases); ++i) Part(files[i].first, 1, 1, cases[i].payload, 5);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const auto& [id, name] = files[i];
    if (!cases[i].written.empty()) {
      ASSERT_TRUE(WaitAck(id, 1));
      EXPECT_EQ(ReadAll(folder / name), cases[i].written);
    }
  }
  Barrier();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    if (cases[i].written.empty()) {
      EXPECT_TRUE(Acks(files[i].first).empty());
      EXPECT_FALSE(fs::exists(folder / files[i].second));
    }
  }
}

TEST_F(FileTransfer, FilesReceivedAtOnceAreBoundedAndOneMoreIsRefused) {
  const fs::path folder = Dir("in");
  const std::size_t n = filetransfer::kMaxOpenReceptions + 3;
  std::vector<std::pair<int, std::string>> files;
  std::string names;
  for (std::size_t i = 0; i < n; ++i) {
    files.emplace_back(1000 + static_cast<int>(i), fmt::format("o{}.bin", i));
    names += (i ? " " : "") + files.back().second;
  }
  OfferAndWait(files, names);
  AcceptAndWait(folder, files.back().first);
  for (const auto& [id, name] : files) Part(id, 1, 2, "first");
  Barrier();
  EXPECT_EQ(OpenIn(folder), filetransfer::kMaxOpenReceptions);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& [id, name] = files[i];
    EXPECT_EQ(Lines(*gateway, CancelLine(id, name)).size(), i < filetransfer::kMaxOpenReceptions ? 0u : 1u) << name;
  }
  // A file received whole makes room for the next.
  Part(files[0].first, 2, 2, "second");
  ASSERT_TRUE(WaitAck(files[0].first, 2));
  OfferAndWait({{2000, "late.bin"}}, "late.bin");
  AcceptAndWait(folder, 2000);
  Part(2000, 1, 1, "late");
  ASSERT_TRUE(WaitAck(2000, 1));
  EXPECT_EQ(ReadAll(folder / "late.bin"), "late");
  EXPECT_EQ(ReadAll(folder / "o0.bin"), "firstsecond");
  EXPECT_EQ(OpenIn(folder), filetransfer::kMaxOpenReceptions - 1);
}

TEST_F(FileTransfer, FileThatGrowsPastItsOfferedSizeIsStopped) {
  struct Case {
    std::string second;  // the second part, after 8 bytes; the offer says 10
    bool whole;
  };
  const Case cases[] = {{"90", true}, {"90a", false}};
  int id = 500;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.second);
    ++id;
    const fs::path folder = Dir(fmt::format("in{}", id));
    OfferAndWait({{id, "g.bin"}}, "g.bin", 10);
    AcceptAndWait(folder, id);
    Part(id, 1, 2, "12345678");
    Part(id, 2, 2, c.second);
    if (c.whole) {
      ASSERT_TRUE(WaitAck(id, 2));
      EXPECT_EQ(ReadAll(folder / "g.bin"), "1234567890");
    } else {
      ASSERT_TRUE(gateway->WaitForMatch([&](const auto& m) { return m.text && m.payload == CancelLine(id, "g.bin"); },
                                        kPatience));
      Barrier();
      EXPECT_TRUE(Acks(id).empty());
      EXPECT_TRUE(Names(folder).empty());
    }
  }
}

TEST_F(FileTransfer, OfferOfManyFilesKeepsABoundedNumberAndRefusesTheRest) {
  const fs::path folder = Dir("in");
  const std::size_t cap = filetransfer::kMaxPendingOffers;
  const std::size_t n = cap + 3000;
  std::vector<std::pair<int, std::string>> files;
  std::string kept = "dialogPrompt fileTransferReceive";
  for (std::size_t i = 0; i < n; ++i) {
    files.emplace_back(100000 + static_cast<int>(i), fmt::format("{}-{}.bin", i, std::string(200, 'n')));
    if (i < cap) kept += " " + files.back().second;
  }
  testing::LogCapture log;
  log.Mark();
  Offer(files);
  ASSERT_TRUE(ui->WaitForMessage("dialogPrompt fileTransferReceive "));
  const auto prompts = ui->MessagesStartingWith("dialogPrompt fileTransferReceive");
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_TRUE(prompts[0] == kept + "\r\n") << "the UI is asked about " << std::count(prompts[0].begin(), prompts[0].end(), ' ')
                                          << " files";
  // Every file past the bound is refused, each once.
  const auto cancels = [&] { return Lines(*gateway, "FWD FT PERMIT CANCEL "); };
  EXPECT_TRUE(WaitUntil([&] { return cancels().size() >= n - cap; }, kPatience)) << cancels().size();
  Barrier();
  std::vector<std::string> expected;
  for (std::size_t i = cap; i < n; ++i) expected.push_back(CancelLine(files[i].first, files[i].second));
  EXPECT_TRUE(cancels() == expected) << cancels().size() << " refusals";

  // One more offer finds no room: refused, and the UI is not asked.
  Offer({{99, "late.bin"}});
  ASSERT_TRUE(gateway->WaitForMatch([](const auto& m) { return m.text && m.payload == CancelLine(99, "late.bin"); },
                                    kPatience));
  Accept(folder);
  ASSERT_TRUE(WaitUntil([&] { return Answers(files[cap - 1].first) == 1; }, kPatience));
  Barrier();
  std::size_t answers = 0;
  for (const auto& m : gateway->Received())
    if (!m.text && m.payload.find("\nFT ID FILE ") != std::string::npos) ++answers;
  EXPECT_EQ(answers, cap) << "one answer per file kept";
  EXPECT_EQ(ui->MessagesStartingWith("dialogPrompt fileTransferReceive").size(), 1u);

  // The offer is in the log, cut to a bounded length, like every other line it caused.
  const std::string lines = log.Since();
  EXPECT_NE(lines.find(" received viewer file data  QB "), std::string::npos);
  std::size_t longest = 0;
  for (std::size_t at = 0; at < lines.size();) {
    const std::size_t end = std::min(lines.find('\n', at), lines.size());
    longest = std::max(longest, end - at);
    at = end + 1;
  }
  EXPECT_LE(longest, 2048u);
}

TEST_F(FileTransfer, HostileNamesStayInsideTheFolderOrAreRefused) {
  const fs::path folder = Dir("in");
  // Accepted under their last component.
  const std::vector<std::pair<int, std::string>> kept = {{501, "..%2Fx"}, {502, "%2Fetc%2Fy"}, {503, "..%5C..%5Cz"}};
  // Refused: no file name is left, or it holds a NUL or a control character.
  const std::vector<std::pair<int, std::string>> refused = {
      {511, ".."}, {512, "%2E%2E"}, {513, "dir%2F"}, {514, "a%00b"}, {515, "a%0Db"}, {516, "a%1Bb"}, {517, "%ZZ"}};
  auto all = kept;
  all.insert(all.end(), refused.begin(), refused.end());
  Offer(all);
  ASSERT_TRUE(ui->WaitForMessage("dialogPrompt fileTransferReceive "));
  EXPECT_EQ(ui->MessagesStartingWith("dialogPrompt fileTransferReceive"),
            std::vector<std::string>{"dialogPrompt fileTransferReceive ..%2Fx %2Fetc%2Fy ..%5C..%5Cz\r\n"});
  Accept(folder);
  ASSERT_TRUE(gateway->WaitForMatch([](const auto& m) { return !m.text && m.payload.find("FT ID FILE 503") != std::string::npos; }));
  for (const auto& [id, name] : all) SendFile(id, "data " + std::to_string(id));
  Barrier();
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"x", "y", "z"}));
  EXPECT_EQ(ReadAll(folder / "x"), "data 501");
  EXPECT_FALSE(fs::exists(app.path() / "x"));
  for (const auto& [id, name] : refused) EXPECT_TRUE(Acks(id).empty()) << name;
}

TEST_F(FileTransfer, AnswersActOnlyOnOffersStillAwaitingOne) {
  const fs::path first = Dir("first");
  const fs::path second = Dir("second");
  const std::string content = Content(100000, 9);
  OfferAndWait({{501, "a.bin"}}, "a.bin");
  Accept(first);
  ASSERT_TRUE(gateway->WaitForMatch([](const auto& m) { return !m.text && m.payload.find("FT ID FILE 501") != std::string::npos; }));
  Part(501, 1, 3, content.substr(0, 40000));

  OfferAndWait({{502, "b.bin"}}, "b.bin");  // rejected while a.bin is being received
  agent->AnswerFileOffer(false, "");
  ASSERT_TRUE(gateway->WaitForMatch([](const auto& m) { return m.text && m.payload == "FWD FT PERMIT CANCEL 502 b.bin\n"; }));

  OfferAndWait({{503, "c.bin"}}, "c.bin");  // accepted elsewhere while a.bin is being received
  Accept(second);
  ASSERT_TRUE(gateway->WaitForMatch([](const auto& m) { return !m.text && m.payload.find("FT ID FILE 503") != std::string::npos; }));

  OfferAndWait({{504, "a.bin"}}, "a.bin");  // the same name into the same folder while a.bin is being written
  Accept(first);
  ASSERT_TRUE(gateway->WaitForMatch([](const auto& m) { return m.text && m.payload == "FWD FT PERMIT CANCEL 504 a.bin\n"; }));

  // Trailers as the agent writes its own ("1" for every part): the end check never matches.
  Part(501, 2, 3, content.substr(40000, 40000), -1, 1);
  Part(501, 3, 3, content.substr(80000), -1, 1);
  SendFile(503, "c");
  ASSERT_TRUE(WaitAck(501, 3));
  ASSERT_TRUE(WaitAck(503, 1));

  // Once a.bin is whole, the name is free again, whatever the trailers said.
  OfferAndWait({{505, "a.bin"}}, "a.bin");
  Accept(first);
  ASSERT_TRUE(gateway->WaitForMatch([](const auto& m) { return !m.text && m.payload.find("FT ID FILE 505") != std::string::npos; }));
  EXPECT_TRUE(Lines(*gateway, "FWD FT PERMIT CANCEL 501").empty());
  EXPECT_EQ(Answers(501), 1u);
  EXPECT_TRUE(ReadAll(first / "a.bin") == content);
  EXPECT_EQ(ReadAll(second / "c.bin"), "c");
  EXPECT_TRUE(Lines(*gateway, "FWD FT PERMIT CANCEL 505").empty());
  EXPECT_FALSE(fs::exists(second / "a.bin"));
}

TEST_F(FileTransfer, PartIsAcknowledgedOnlyOnceItsWholeDataIsWritten) {
  const fs::path folder = Dir("in");
  OfferAndWait({{501, "w.bin"}}, "w.bin");
  Accept(folder);
  ASSERT_TRUE(gateway->WaitForMatch([](const auto& m) { return !m.text && m.payload.find("FT ID FILE 501") != std::string::npos; }));
  Part(501, 1, 1, std::string(60, 's'), 70);  // announces more than arrives
  Barrier();
  EXPECT_TRUE(Acks(501).empty());
  Part(501, 1, 1, std::string(60, 's'), 70);
  Part(501, 1, 1, std::string(60, 's'), 50);
  Barrier();
  EXPECT_TRUE(Acks(501).empty());
  EXPECT_FALSE(fs::exists(folder / "w.bin"));
  Part(501, 1, 1, "second try");
  ASSERT_TRUE(WaitAck(501, 1));
  EXPECT_EQ(ReadAll(folder / "w.bin"), "second try");
}

TEST_F(FileTransfer, NameLongerThanTheFolderTakesIsRefusedBeforeItsFirstPart) {
  std::string cjk;  // 100 characters of three bytes each
  for (int i = 0; i < 100; ++i) cjk += "\xE5\xAD\x97";
  // A folder whose own path leaves less room than the name needs.
  fs::path deep = Dir("deep");
  while (deep.string().size() < 3900) deep /= std::string(std::min<std::size_t>(200, 3900 - deep.string().size()), 'd');
  fs::create_directories(deep);
  struct Case {
    const char* what;
    fs::path folder;
    std::string name;
    bool refused;
  };
  const Case cases[] = {
      {"name past the folder's name limit", Dir("in"), cjk, true},
      {"path past the system's path limit", deep, std::string(250, 'p'), true},
      {"name of the longest length the folder takes", Dir("in"), std::string(255, 'a'), false},
  };
  int id = 800;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = Enc(c.name);
    OfferAndWait({{++id, name}}, name);
    Accept(c.folder);
    const Answer answer = AnswerTo(id, name);
    const std::string content = Content(90000, 4);
    if (!c.refused) {
      ASSERT_EQ(answer, Answer::Accepted);
      SendFile(id, content);
      ASSERT_TRUE(WaitAck(id, 3));
      EXPECT_TRUE(ReadAll(c.folder / c.name) == content);
      continue;
    }
    EXPECT_EQ(answer, Answer::Refused) << "refused before a part is sent";
    EXPECT_EQ(Answers(id), 0u);
    const auto before = Names(c.folder);
    SendFile(id, content);
    Barrier();
    EXPECT_TRUE(Acks(id).empty());
    EXPECT_EQ(Names(c.folder), before) << "no part was kept";
    EXPECT_EQ(Lines(*gateway, CancelLine(id, name)).size(), 1u);
  }
}

TEST_F(FileTransfer, FileWhoseFolderIsGoneIsRefusedAtTheAnswerOrAtItsFirstPart) {
  const fs::path folder = app.path() / "gone";
  OfferAndWait({{950, "c.bin"}}, "c.bin");
  Accept(folder);
  EXPECT_EQ(AnswerTo(950, "c.bin"), Answer::Refused) << "no folder to receive into";

  fs::create_directories(folder);
  OfferAndWait({{951, "c.bin"}}, "c.bin");
  AcceptAndWait(folder, 951);
  fs::remove(folder);
  Part(951, 1, 3, std::string(40000, 'x'));
  Barrier();
  EXPECT_EQ(Lines(*gateway, CancelLine(951, "c.bin")).size(), 1u) << "the viewer is told instead of waiting";
  Part(951, 2, 3, std::string(40000, 'y'));
  Part(951, 3, 3, "z");
  Barrier();
  EXPECT_TRUE(Acks(951).empty());
  EXPECT_FALSE(fs::exists(folder));

  // The folder back, the next file arrives.
  fs::create_directories(folder);
  OfferAndWait({{952, "c.bin"}}, "c.bin");
  AcceptAndWait(folder, 952);
  SendFile(952, "whole");
  ASSERT_TRUE(WaitAck(952, 1));
  EXPECT_EQ(ReadAll(folder / "c.bin"), "whole");
}

// A folder on a file system of the test's own, with a name limit of 100 bytes, where nothing
// can be created.
TEST_F(FileTransfer, FolderOfAShortNameLimitOrNoRoomRefusesTheFileBeforeOrAtItsFirstPart) {
  const fs::path folder = Dir("small");
  testing::GatedFolder mounted(folder, {}, 100);
  if (!mounted.Mounted()) GTEST_SKIP() << "no FUSE mount here: " << mounted.Error();
  struct Case {
    const char* what;
    std::string name;
    bool answered;  // refused only at the first part
  };
  const Case cases[] = {
      {"name past the folder's limit", std::string(120, 'n'), false},
      {"name near the folder's limit, the parts' hidden name cut to it", std::string(90, 'h'), true},
      {"short name, no room for the parts", "short.bin", true},
  };
  int id = 960;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OfferAndWait({{++id, c.name}}, c.name);
    Accept(folder);
    const Answer answer = AnswerTo(id, c.name);
    EXPECT_EQ(answer, c.answered ? Answer::Accepted : Answer::Refused);
    Part(id, 1, 3, std::string(40000, 'x'));
    Barrier();
    EXPECT_EQ(Lines(*gateway, CancelLine(id, c.name)).size(), 1u) << "the viewer is told instead of waiting";
    EXPECT_TRUE(Acks(id).empty());
  }
}

// On a file system whose names may be 143 bytes (as an eCryptfs home folder's), every name that
// fits arrives, the hidden name of its parts cut to the folder's limit; a longer one is refused
// at the answer.
TEST_F(FileTransfer, AFolderOfA143ByteNameLimitTakesEveryNameThatFits) {
  const fs::path folder = Dir("home");
  testing::MemoryFolder mounted(folder, 143);
  if (!mounted.Mounted()) GTEST_SKIP() << "no FUSE mount here: " << mounted.Error();
  std::string wide;  // 47 characters of three bytes each, then two of one
  for (int i = 0; i < 47; ++i) wide += "\xE5\xAD\x97";
  wide += "ab";
  struct Case {
    std::string name;
    bool taken;
  };
  const Case cases[] = {
      {"short.bin", true},          {std::string(128, 'a'), true}, {std::string(129, 'b'), true},
      {std::string(143, 'c'), true}, {wide, true},                  {std::string(144, 'd'), false},
  };
  std::set<std::string> received;
  int id = 1200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.size());
    const std::string encoded = Enc(c.name);
    OfferAndWait({{++id, encoded}}, encoded);
    Accept(folder);
    const Answer answer = AnswerTo(id, encoded);
    if (!c.taken) {
      EXPECT_EQ(answer, Answer::Refused);
      continue;
    }
    ASSERT_EQ(answer, Answer::Accepted);
    const std::string content = Content(50000, static_cast<unsigned>(id));
    SendFile(id, content);
    ASSERT_TRUE(WaitAck(id, 2)) << "no room for the hidden name of the parts";
    EXPECT_TRUE(ReadAll(folder / c.name) == content);
    received.insert(c.name);
    EXPECT_EQ(Names(folder), received) << "the parts' hidden file stays";
  }
}

// A FAT or exFAT folder (a USB stick) reports a name limit of 1,530 bytes but takes 255
// characters: every name of up to 255 characters arrives, the hidden name of its parts cut short
// of 255 where a character ends (the folder refuses a name with a character cut in two).
TEST_F(FileTransfer, AFatFolderTakesEveryNameOfUpTo255Characters) {
  const fs::path folder = Dir("stick");
  testing::MemoryFolder mounted(folder, testing::MemoryFolder::FatNames{});
  if (!mounted.Mounted()) GTEST_SKIP() << "no FUSE mount here: " << mounted.Error();
  ASSERT_EQ(::pathconf(folder.c_str(), _PC_NAME_MAX), 1530);
  auto repeated = [](std::string_view piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
  };
  const std::string_view han = "\xE5\xAD\x97";           // three bytes, one character
  const std::string_view face = "\xF0\x9F\x98\x80";      // four bytes, two UTF-16 characters
  struct Case {
    const char* what;
    std::string name;
    int characters;
  };
  const Case cases[] = {
      {"ASCII", std::string(200, 'a'), 200},
      {"ASCII", std::string(240, 'b'), 240},
      {"ASCII", std::string(241, 'c'), 241},
      {"ASCII", std::string(250, 'd'), 250},
      {"ASCII", std::string(255, 'e'), 255},
      {"three-byte characters", repeated(han, 255), 255},
      {"three-byte characters after one byte", "f" + repeated(han, 254), 255},
      {"three-byte characters after two bytes", "gh" + repeated(han, 253), 255},
      {"four-byte characters", repeated(face, 127), 254},
      {"four-byte characters after one byte", "i" + repeated(face, 127), 255},
  };
  std::set<std::string> received;
  int id = 1250;
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}, {} characters, {} bytes", c.what, c.characters, c.name.size()));
    const std::string encoded = Enc(c.name);
    OfferAndWait({{++id, encoded}}, encoded);
    Accept(folder);
    ASSERT_EQ(AnswerTo(id, encoded), Answer::Accepted);
    const std::string content = Content(50000, static_cast<unsigned>(id));
    SendFile(id, content);
    Barrier();
    EXPECT_TRUE(Lines(*gateway, CancelLine(id, encoded)).empty())
        << "a " << c.characters << "-character name was accepted, then its parts found no room";
    EXPECT_EQ(Acks(id), std::vector<std::string>{AckLine(id, 2)});
    const bool arrived = ReadAll(folder / c.name) == content;
    EXPECT_TRUE(arrived);
    if (arrived) received.insert(c.name);
    EXPECT_EQ(Names(folder), received) << "the parts' hidden file stays";
  }
}

// The forced end's clean-up begins while a reception makes the hidden file of its parts, in a
// folder that is slow to make it: the file goes before the clean-up ends.
TEST_F(FileTransfer, HiddenFileMadeAsTheCleanUpBeginsGoesWithIt) {
  const fs::path folder = Dir("stalled");
  testing::MemoryFolder mounted(folder, 255);
  if (!mounted.Mounted()) GTEST_SKIP() << "no FUSE mount here: " << mounted.Error();
  OfferAndWait({{1300, "late.bin"}}, "late.bin");
  AcceptAndWait(folder, 1300);
  mounted.HoldCreates();
  Part(1300, 1, 3, std::string(40000, 'x'));
  ASSERT_TRUE(mounted.WaitHeld());

  const fs::path probe = app.path() / "probe";
  std::ofstream(probe) << "p";
  sessionPaths.Remember(probe.string(), commonutils::user::SessionPathKind::File);
  auto cleanUp = std::async(std::launch::async, [&] { return sessionPaths.RemoveAll(testing::kPatience); });
  ASSERT_TRUE(WaitUntil([&] { return !fs::exists(probe); })) << "the clean-up has not begun";
  mounted.Release();
  cleanUp.get();
  EXPECT_EQ(Names(folder), std::set<std::string>{}) << "made during the clean-up, and left in the folder";
  Barrier();
  EXPECT_EQ(Lines(*gateway, CancelLine(1300, "late.bin")).size(), 1u) << "the viewer is told";
}

TEST_F(FileTransfer, OneFolderNamedTwoWaysReceivesOneFileOfAName) {
  const fs::path folder = Dir("in");
  fs::create_directory_symlink(folder, app.path() / "link");
  OfferAndWait({{1001, "doc.bin"}}, "doc.bin");
  AcceptAndWait(folder, 1001);
  Part(1001, 1, 2, "the first ");
  struct Case {
    std::string folder;
    bool refused;
  };
  const Case cases[] = {
      {folder.string() + "/", true},
      {folder.string() + "/.", true},
      {(folder / ".." / "in").string(), true},
      {(app.path() / "link").string(), true},
      {Dir("other").string(), false},
  };
  int id = 1010;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    OfferAndWait({{++id, "doc.bin"}}, "doc.bin");
    agent->AnswerFileOffer(true, Enc(c.folder));
    EXPECT_EQ(AnswerTo(id, "doc.bin"), c.refused ? Answer::Refused : Answer::Accepted);
    if (!c.refused) {
      SendFile(id, "the other");
      ASSERT_TRUE(WaitAck(id, 1));
    }
  }
  Part(1001, 2, 2, "one");
  ASSERT_TRUE(WaitAck(1001, 2));
  EXPECT_EQ(ReadAll(folder / "doc.bin"), "the first one");
  EXPECT_EQ(ReadAll(app.path() / "other" / "doc.bin"), "the other");
}

// A file goes to the folder opened at the answer, whatever its path leads to when the parts come:
// a link swapped or a folder renamed in between never brings two files of one name together.
TEST_F(FileTransfer, AFileLandsInTheFolderOpenedAtTheAnswer) {
  struct Paths {
    fs::path chosen, first, second;
  };
  auto relink = [](const fs::path& link, const fs::path& to) {
    fs::remove(link);
    fs::create_directory_symlink(to, link);
  };
  // The chosen path leads to `first` at the first answer, to `second` at the second, and to the
  // first again, or nowhere, when the parts come.
  struct Case {
    const char* what;
    std::function<void(const Paths&)> atFirst, atSecond, atParts;
  };
  const Case cases[] = {
      {"a link swapped",
       [&](const Paths& p) {
         fs::create_directories(p.first);
         fs::create_directories(p.second);
         fs::create_directory_symlink(p.first, p.chosen);
       },
       [&](const Paths& p) { relink(p.chosen, p.second); }, [&](const Paths& p) { relink(p.chosen, p.first); }},
      {"a folder renamed", [](const Paths& p) { fs::create_directories(p.chosen); },
       [](const Paths& p) {
         fs::rename(p.chosen, p.first);
         fs::create_directories(p.chosen);
       },
       [](const Paths& p) { fs::rename(p.chosen, p.second); }},
  };
  int id = 1100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path root = Dir(std::to_string(id));
    const Paths paths{root / "chosen", root / "first", root / "second"};
    c.atFirst(paths);
    const int one = ++id, two = ++id;
    OfferAndWait({{one, "same.bin"}}, "same.bin");
    AcceptAndWait(paths.chosen, one);
    c.atSecond(paths);
    OfferAndWait({{two, "same.bin"}}, "same.bin");
    AcceptAndWait(paths.chosen, two);
    c.atParts(paths);
    SendFile(one, "first file");
    ASSERT_TRUE(WaitAck(one, 1));
    SendFile(two, "second file");
    ASSERT_TRUE(WaitAck(two, 1));
    EXPECT_EQ(ReadAll(paths.first / "same.bin"), "first file");
    EXPECT_EQ(ReadAll(paths.second / "same.bin"), "second file");
  }
}

TEST_F(FileTransfer, MalformedFramesAreDroppedAndTheNextFileStillArrives) {
  const fs::path folder = Dir("in");
  OfferAndWait({{501, "m.bin"}}, "m.bin");
  Accept(folder);
  ASSERT_TRUE(gateway->WaitForMatch([](const auto& m) { return !m.text && m.payload.find("FT ID FILE 501") != std::string::npos; }));
  const std::vector<std::pair<std::string, std::string>> frames = {
      {"QB 99999999999999999999999 FT FB 501 -1 1 1 0 5 v1", "12345"},
      {"QB -5 FT FB 501 -1 1 1 0 5 v1", "12345"},
      {"QB 5 FT FB 501 -1 0 1 0 5 v1", "12345"},       // part 0
      {"QB 5 FT FB 501 -1 2 1 0 5 v1", "12345"},       // beyond the total
      {"QB 5 FT FB 501 -1 -1 -1 0 5 v1", "12345"},
      {"QB 5 FT FB 501 -1 x 1 0 5 v1", "12345"},
      {"QB 5 FT FB 501", "12345"},                     // words missing
      {"QB 5 FT FB 777 -1 1 1 0 5 v1", "12345"},       // never offered
      {"QB 0 FT PERMIT", ""},                          // an offer without files
      {"QB 5 FT ID", "12345"},                         // an answer without the viewer
  };
  for (const auto& [header, payload] : frames) gateway->SendViewerFrame(header, payload, "QB END FT 501 1");
  for (const char* line : {"FT PERMIT", "FWD FT STOP", "FWD FT ACK", "FWD FT NACK x", "FWD FT PERMIT CANCEL",
                           "QB END FT ", "QB END FT 501 1 2 3", "FT TRANSFER_START"})
    gateway->SendText(line);
  Barrier();
  EXPECT_TRUE(Acks(501).empty());
  EXPECT_FALSE(fs::exists(folder / "m.bin"));
  SendFile(501, "whole");
  ASSERT_TRUE(WaitAck(501, 1));
  EXPECT_EQ(ReadAll(folder / "m.bin"), "whole");
}

TEST_F(FileTransfer, ViewerRequestForAFilePromptsTheUi) {
  gateway->SendText("FWD FT OPEN SEND_FILE");  // lacks the viewer's word
  gateway->SendText("FWD FT OPEN SEND_FILE v1");
  ASSERT_TRUE(ui->WaitForMessage("dialogPrompt fileTransfer v1"));
  Barrier();
  EXPECT_EQ(ui->MessagesStartingWith("dialogPrompt fileTransfer"), std::vector<std::string>{"dialogPrompt fileTransfer v1\r\n"});
}

// An agent that runs as root receives with the desktop user's rights: every file it makes, the
// hidden one of the parts too, belongs to that user, in the user's own folder as in one every
// user may write.
TEST_F(FileTransfer, AsRootReceivedFilesBelongToTheDesktopUser) {
  UserFolders folders;
  LocalUser desktop(kNobody, "nobody");
  const struct {
    const char* what;
    fs::path folder;
  } cases[] = {{"the user's own folder", folders.mine}, {"a folder every user may write", folders.shared}};
  int id = 1400;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = fmt::format("owned{}.bin", ++id);
    OfferAndWait({{id, name}}, name);
    AcceptAndWait(c.folder, id);
    Part(id, 1, 2, "first, ");
    Barrier();
    for (const auto& hidden : Names(c.folder)) {
      struct stat st {};
      if (!hidden.starts_with(".") || ::lstat((c.folder / hidden).c_str(), &st) != 0) continue;
      EXPECT_EQ(st.st_uid, kNobody) << "the parts' hidden file " << hidden;
    }
    Part(id, 2, 2, "last");
    ASSERT_TRUE(WaitAck(id, 2));
    struct stat st {};
    ASSERT_EQ(::lstat((c.folder / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kNobody);
    EXPECT_EQ(st.st_gid, kNogroup);
    EXPECT_EQ(ReadAll(c.folder / name), "first, last");
  }
}

// A received file takes its name with the desktop user's rights too: in a folder every user may
// write (sticky, as /tmp is), a third user's file of the same name is not the desktop user's to
// replace. It stays as it was; the file is cancelled at its last part, its parts go, and the log
// says why.
TEST_F(FileTransfer, AsRootAThirdUsersFileInAFolderEveryUserMayWriteIsNotReplaced) {
  UserFolders folders;
  const fs::path theirs = OwnFile(folders.shared / "theirs.bin", "the third user's", kThirdUser, kThirdUser, 0644);
  LocalUser desktop(kNobody, "nobody");
  const int id = 1450;
  OfferAndWait({{id, "theirs.bin"}}, "theirs.bin");
  AcceptAndWait(folders.shared, id);
  testing::LogCapture log;
  log.Mark();
  Part(id, 1, 2, "first, ");
  Part(id, 2, 2, "last");
  const auto cancelled = [&] { return !Lines(*gateway, CancelLine(id, "theirs.bin")).empty(); };
  EXPECT_TRUE(WaitUntil([&] { return cancelled() || !Acks(id).empty(); }, kPatience));
  Barrier();
  EXPECT_TRUE(cancelled());
  EXPECT_TRUE(Acks(id).empty());
  const std::string lines = log.Since();
  const std::size_t renaming = lines.find("error renaming file");
  EXPECT_NE(renaming, std::string::npos) << lines;
  EXPECT_NE(lines.find("Operation not permitted", renaming), std::string::npos) << lines;
  EXPECT_EQ(Names(folders.shared), std::set<std::string>{"theirs.bin"}) << "the parts went";
  struct stat st {};
  ASSERT_EQ(::lstat(theirs.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kThirdUser);
  EXPECT_EQ(ReadAll(theirs), "the third user's");
}

// A folder the desktop user cannot make files in takes none from an agent that runs as root: the
// offer is refused at the answer, before any part, and the log says why. So is every folder when
// there is no desktop user.
TEST_F(FileTransfer, AsRootAFolderTheDesktopUserCannotWriteIsRefusedBeforeAnyPart) {
  UserFolders folders;
  const struct {
    const char* what;
    fs::path folder;
    const char* user;  // of the active session; none: no session
    const char* why;   // in the log
  } cases[] = {
      {"root's folder", folders.roots, "nobody", "Permission denied"},
      {"a third user's folder", folders.third, "nobody", "Permission denied"},
      {"a link to root's folder in the user's own", folders.linkToRoots, "nobody", "Permission denied"},
      {"the user's own folder without a desktop user", folders.mine, "", "no user of an active login session"},
  };
  int id = 1500;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LocalUser desktop(kNobody, c.user);
    const std::string name = fmt::format("refused{}.bin", ++id);
    const auto before = Names(c.folder);
    testing::LogCapture log;
    log.Mark();
    OfferAndWait({{id, name}}, name);
    Accept(c.folder);
    EXPECT_EQ(AnswerTo(id, name), Answer::Refused);
    const std::string lines = log.Since();
    const std::size_t refusal = lines.find("refusing the offer");
    EXPECT_NE(refusal, std::string::npos) << lines;
    EXPECT_NE(lines.find(c.why, refusal), std::string::npos) << lines;
    SendFile(id, "the viewer's choice");
    Barrier();
    EXPECT_TRUE(Acks(id).empty());
    EXPECT_EQ(Names(c.folder), before) << "nothing was made";
  }
}

// An agent that runs as root receives nothing for a desktop user whose session is not on the display
// it serves: the offered file is cancelled at the local user's answer, nothing is made in the
// chosen folder (not even the hidden file of the parts), and the log names the user, the session's
// display and the display served. With the session on the display served, the same file is
// received as that user's.
TEST_F(FileTransfer, AsRootNothingIsReceivedForADesktopUserWhoseSessionIsNotOnTheDisplay) {
  UserFolders folders;
  const OthersDisplay served;
  const std::string content = Content(50000, 16);
  int id = 1600;
  for (const auto& c : served.Sessions()) {
    SCOPED_TRACE(c.what);
    LocalUser desktop(kNobody, "nobody", c.display);
    const std::string name = fmt::format("kept{}.bin", ++id);
    testing::LogCapture log;
    log.Mark();
    OfferAndWait({{id, name}}, name);
    ASSERT_TRUE(ui->SendBlock("dialogResponse FTAccept " + Enc(folders.shared)));
    EXPECT_EQ(AnswerTo(id, name), Answer::Refused);
    const std::string lines = log.Since();
    const std::size_t refusal = lines.find("no desktop user to receive for, refusing the offer");
    EXPECT_NE(refusal, std::string::npos) << lines;
    EXPECT_NE(lines.find(c.why, refusal), std::string::npos) << lines;
    SendFile(id, content);
    Barrier();
    EXPECT_TRUE(Acks(id).empty());
    EXPECT_EQ(Names(folders.shared), std::set<std::string>{}) << "nothing was made";
  }

  LocalUser desktop(kNobody, "nobody", served.x.display());
  const std::string name = fmt::format("received{}.bin", ++id);
  OfferAndWait({{id, name}}, name);
  ASSERT_TRUE(ui->SendBlock("dialogResponse FTAccept " + Enc(folders.shared)));
  ASSERT_EQ(AnswerTo(id, name), Answer::Accepted);
  SendFile(id, content);
  ASSERT_TRUE(WaitAck(id, PartsOf(static_cast<std::int64_t>(content.size()))));
  struct stat st {};
  ASSERT_EQ(::lstat((folders.shared / name).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_TRUE(ReadAll(folders.shared / name) == content);
}

// Sending to viewers.

class FileSend : public FileTransfer {
 protected:
  void Viewers(std::initializer_list<std::pair<std::string, std::string>> viewers) {
    for (const auto& [id, tech] : viewers) gateway->SendText(Qs(id, "VIEWER", "UP", "T", tech));
    Barrier();
  }
  fs::path MakeFile(const std::string& name, std::size_t size, unsigned seed = 1) {
    const fs::path p = Dir("out") / name;
    WriteAll(p, Content(size, seed));
    return p;
  }
  std::vector<testing::OfferedFile> Send(const std::vector<fs::path>& paths, const std::string& viewer) {
    std::string request = "FileName";
    for (const auto& p : paths) request += " " + Enc(p);
    const std::size_t before = viewer_->Offers().size();
    agent->SendChosenFiles(request + " " + viewer);
    EXPECT_TRUE(viewer_->WaitForOffers(before + 1));
    auto offers = viewer_->Offers();
    return offers.size() > before ? offers[before] : std::vector<testing::OfferedFile>{};
  }
  std::vector<std::int64_t> PartNumbers(int fid) {
    std::vector<std::int64_t> out;
    for (const auto& p : viewer_->Parts())
      if (p.fileId == fid) out.push_back(p.part);
    return out;
  }
  std::unique_ptr<testing::FileViewer> viewer_;
};

TEST_F(FileSend, FilesArriveWholeAtTheViewer) {
  viewer_ = std::make_unique<testing::FileViewer>(*gateway);
  Viewers({{"v1", "ACTIVEX"}});
  const std::vector<std::size_t> sizes = {0, 1, 40000, 40001, 120000, 3000017};
  std::vector<fs::path> paths;
  for (std::size_t i = 0; i < sizes.size(); ++i) paths.push_back(MakeFile(fmt::format("f {}.bin", i), sizes[i], 7 + i));
  const auto offer = Send(paths, "v1");
  ASSERT_EQ(offer.size(), sizes.size());
  viewer_->Accept("v1");
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE(sizes[i]);
    const auto& f = offer[i];
    EXPECT_EQ(f.clientId, "v1");
    EXPECT_EQ(f.name, fmt::format("f%20{}.bin", i));
    EXPECT_EQ(f.size, static_cast<std::int64_t>(sizes[i]));
  }
  for (const auto& f : offer) {
    if (f.size > 0) {
      ASSERT_TRUE(viewer_->WaitForFile(f.fileId, f.size)) << f.name;
    }
  }
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const std::int64_t total = (static_cast<std::int64_t>(sizes[i]) + kPart - 1) / kPart;
    std::vector<std::int64_t> expected(static_cast<std::size_t>(total));
    std::iota(expected.begin(), expected.end(), 1);
    EXPECT_EQ(PartNumbers(offer[i].fileId), expected) << sizes[i];
    EXPECT_TRUE(viewer_->Data(offer[i].fileId) == ReadAll(paths[i])) << sizes[i];
  }
  const auto two = std::find_if(offer.begin(), offer.end(), [](const auto& f) { return f.size == 40001; });
  for (const auto& p : viewer_->Parts())
    if (p.fileId == two->fileId && p.part == 2) {
      EXPECT_EQ(p.offset, 40000);
      EXPECT_EQ(p.length, 1);
    }
  EXPECT_TRUE(viewer_->Errors().empty()) << viewer_->Errors().front();
}

TEST_F(FileSend, WaitsAfterThreePartsAndANackRewinds) {
  viewer_ = std::make_unique<testing::FileViewer>(*gateway, false);
  Viewers({{"v1", "ACTIVEX"}});
  const fs::path p = MakeFile("five.bin", 4 * kPart + 10);
  const int fid = Send({p}, "v1").at(0).fileId;
  viewer_->Accept("v1");
  ASSERT_TRUE(viewer_->WaitForParts(3));
  std::this_thread::sleep_for(testing::kQuietWindow);  // for a fourth part, which must not come
  EXPECT_EQ(PartNumbers(fid), (std::vector<std::int64_t>{1, 2, 3})) << "three parts ahead of the acknowledgements";
  testing::LogCapture log;
  log.Mark();
  viewer_->Nack(fid, 7);  // beyond what was sent: ignored
  // The sender takes one negative acknowledgement at a time and drops one that finds the last
  // still unread: the next is sent once this one was taken.
  ASSERT_TRUE(WaitUntil([&] { return log.Since().find("negative acknowledgement out of range") != std::string::npos; }));
  viewer_->Ack(fid, 2);  // not the part waited for
  viewer_->Nack(fid, 2);
  ASSERT_TRUE(viewer_->WaitForParts(4));
  std::this_thread::sleep_for(testing::kQuietWindow);  // for another resent part, which must not come
  ASSERT_EQ(PartNumbers(fid), (std::vector<std::int64_t>{1, 2, 3, 3}));
  EXPECT_EQ(viewer_->Parts()[3].offset, 2 * kPart);
  viewer_->Ack(fid, 3);
  ASSERT_TRUE(viewer_->WaitForFile(fid, 4 * kPart + 10));
  EXPECT_EQ(PartNumbers(fid), (std::vector<std::int64_t>{1, 2, 3, 3, 4, 5}));
  EXPECT_TRUE(viewer_->Data(fid) == ReadAll(p));
}

TEST_F(FileSend, CancelWithdrawsAQueuedBatchAndAnEleventhBatchIsLost) {
  viewer_ = std::make_unique<testing::FileViewer>(*gateway);
  Viewers({{"v1", "ACTIVEX"}});
  std::vector<testing::OfferedFile> offers;
  for (int i = 0; i < 11; ++i) offers.push_back(Send({MakeFile(fmt::format("b{}.bin", i), 10 + i)}, "v1").at(0));
  viewer_->Cancel(offers[0].fileId, offers[0].name);
  Barrier();
  // One acceptance at a time: the sender takes each from a short queue.
  for (std::size_t k = 1; k <= 9; ++k) {
    viewer_->Accept("v1");
    ASSERT_TRUE(viewer_->WaitForParts(k)) << k;
  }
  viewer_->Accept("v1");
  viewer_->Accept("v1");
  Barrier();
  std::this_thread::sleep_for(testing::kQuietWindow);  // for a withdrawn or lost batch's part, which must not come
  std::set<int> served;
  for (const auto& p : viewer_->Parts()) served.insert(p.fileId);
  // File ids are drawn at random for each request, so two of these eleven may share one (about one
  // run in 200); such an id says nothing about which of its batches was served.
  std::set<int> expected;
  for (std::size_t k = 1; k <= 9; ++k) expected.insert(offers[k].fileId);
  const auto alone = [&](std::size_t i) {
    return std::count_if(offers.begin(), offers.end(), [&](const auto& o) { return o.fileId == offers[i].fileId; }) == 1;
  };
  if (alone(0)) {
    EXPECT_FALSE(served.contains(offers[0].fileId)) << "withdrawn";
  }
  if (alone(10)) {
    EXPECT_FALSE(served.contains(offers[10].fileId)) << "the eleventh batch found the queue full";
  }
  EXPECT_EQ(served, expected);
}

TEST_F(FileSend, BrowserViewerGetsItsFileAfterItsStartSignal) {
  viewer_ = std::make_unique<testing::FileViewer>(*gateway);
  Viewers({{"v2", "HTML5_WS"}});
  const fs::path p = MakeFile("web.bin", 50000);
  const auto f = Send({p}, "v2").at(0);
  viewer_->Accept("v2");
  ASSERT_TRUE(viewer_->WaitForStartLines(1));
  EXPECT_EQ(viewer_->StartLines(), std::vector<std::string>{fmt::format("FT TRANSFER_START v2 {} 50000", f.fileId)});
  std::this_thread::sleep_for(testing::kQuietWindow);  // for a part before the start signal, which must not come
  EXPECT_TRUE(viewer_->Parts().empty());
  viewer_->StartSignal("v2", f.fileId, 50000);
  ASSERT_TRUE(viewer_->WaitForFile(f.fileId, 50000));
  EXPECT_TRUE(viewer_->Data(f.fileId) == ReadAll(p));
}

TEST_F(FileSend, ViewerThatLeavesOrFallsSilentDoesNotHoldTheNextBatch) {
  for (const bool leaves : {true, false}) {
    SCOPED_TRACE(leaves ? "leaves" : "silent");
    viewer_.reset();  // its hook goes before the next one is set
    viewer_ = std::make_unique<testing::FileViewer>(*gateway, false);
    Viewers({{"v1", "ACTIVEX"}, {"v3", "ACTIVEX"}});
    const int stuck = Send({MakeFile("stuck.bin", 5 * kPart)}, "v1").at(0).fileId;
    const auto next = Send({MakeFile("next.bin", 100)}, "v3").at(0);
    viewer_->Accept("v1");
    ASSERT_TRUE(viewer_->WaitForParts(3));
    if (leaves) gateway->SendText(Qs("v1", "VIEWER", "DOWN", "T", "ACTIVEX"));
    viewer_->Accept("v3");
    ASSERT_TRUE(viewer_->WaitForFile(next.fileId, next.size));
    EXPECT_EQ(PartNumbers(stuck).size(), 3u);
  }
}

TEST_F(FileSend, OneRequestGetsDistinctFileIdsAndNeedsThreeWords) {
  viewer_ = std::make_unique<testing::FileViewer>(*gateway);
  std::vector<fs::path> paths;
  for (int i = 0; i < 400; ++i) paths.push_back(MakeFile(fmt::format("e{}", i), 0));
  const auto offer = Send(paths, "v1");
  ASSERT_EQ(offer.size(), 400u);
  std::set<int> ids;
  for (const auto& f : offer) {
    EXPECT_GE(f.fileId, 10024);
    EXPECT_LT(f.fileId, 20024);
    ids.insert(f.fileId);
  }
  EXPECT_EQ(ids.size(), 400u);

  agent->SendChosenFiles("FileName " + Enc(paths[0]));
  EXPECT_EQ(agent->CurrentFileTransfer()->HandleFileTransfer("FileName " + Enc(paths[0]), "v1",
                                                             filetransfer::SentPaths::DesktopUsers),
            "");
  Barrier();
  EXPECT_EQ(viewer_->Offers().size(), 1u);
}

// Folders travel as one archive.

struct ZipEntry {
  std::string name;
  std::string data;
  bool stored = false;
};

std::vector<ZipEntry> ReadZip(const fs::path& p) {
  std::vector<ZipEntry> out;
  int err = 0;
  zip_t* z = zip_open(p.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  if (!z) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st);
    ZipEntry e{st.name, std::string(st.size, '\0'), st.comp_method == ZIP_CM_STORE};
    if (zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0)) {
      zip_fread(f, e.data.data(), st.size);
      zip_fclose(f);
    }
    out.push_back(std::move(e));
  }
  zip_close(z);
  return out;
}

// A second reader's opinion: the archive opens and every entry's checksum holds.
bool PythonTestsZip(const fs::path& p) {
  commonutils::process::RunOptions o;
  o.timeout = testing::kPatience;
  return commonutils::process::RunProcess({"/usr/bin/python3", "-c",
                                  "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1])\n"
                                  "sys.exit(0 if z.testzip() is None else 1)",
                                  p.string()},
                                 o)
             .status == 0;
}

TEST_F(FileSend, FolderTravelsAsOneArchiveThatIsRemovedAfterItsTransfer) {
  viewer_ = std::make_unique<testing::FileViewer>(*gateway);
  Viewers({{"v1", "ACTIVEX"}});
  const fs::path parent = Dir("docs");
  fs::create_directories(parent / "D" / "E");
  WriteAll(parent / "D" / "f", "file f");
  WriteAll(parent / "FileDownload.zip", "the user's own");
  const fs::path g = MakeFile("g.txt", 70000, 5);  // picked directly, from another folder
  const auto f = Send({parent / "D", g}, "v1").at(0);
  EXPECT_EQ(f.name, "FileDownload.zip");
  const auto archives = Archives();
  ASSERT_EQ(archives.size(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(archives[0].parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  viewer_->Accept("v1");
  ASSERT_TRUE(viewer_->WaitForFile(f.fileId, f.size));
  ASSERT_TRUE(WaitPath(archives[0], false)) << "removed once its transfer ended";
  EXPECT_EQ(ReadAll(parent / "FileDownload.zip"), "the user's own");

  const fs::path got = app.path() / "got.zip";
  WriteAll(got, viewer_->Data(f.fileId));
  EXPECT_TRUE(PythonTestsZip(got));
  const auto entries = ReadZip(got);
  std::vector<std::string> names;
  for (const auto& e : entries) {
    names.push_back(e.name);
    EXPECT_TRUE(e.stored) << e.name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"D/E/", "D/f", "g.txt"}));
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[1].data, "file f");
  EXPECT_TRUE(entries[2].data == ReadAll(g));
}

TEST_F(FileSend, ArchiveQueuedBehindAnotherTransferLastsUntilItsOwnTurnOrItsWithdrawal) {
  viewer_ = std::make_unique<testing::FileViewer>(*gateway, false);
  Viewers({{"v1", "ACTIVEX"}});
  const fs::path folder = Dir("docs") / "D";
  fs::create_directories(folder);
  WriteAll(folder / "f", Content(90000, 2));
  const int big = Send({MakeFile("big.bin", 5 * kPart)}, "v1").at(0).fileId;
  viewer_->Accept("v1");
  ASSERT_TRUE(viewer_->WaitForParts(3));
  const auto zipped = Send({folder}, "v1").at(0);
  const auto withdrawn = Send({folder}, "v1").at(0);
  ASSERT_EQ(Archives().size(), 2u);
  viewer_->Ack(big, 3);
  ASSERT_TRUE(viewer_->WaitForFile(big, 5 * kPart));
  EXPECT_EQ(Archives().size(), 2u) << "another file's parts leave the archives alone";

  viewer_->Cancel(withdrawn.fileId, withdrawn.name);
  WaitUntil([&] { return Archives().size() == 1; });
  ASSERT_EQ(Archives().size(), 1u) << "the withdrawn batch's archive is removed";

  viewer_->Accept("v1");
  ASSERT_TRUE(viewer_->WaitForParts(6));
  viewer_->Ack(zipped.fileId, 3);
  ASSERT_TRUE(viewer_->WaitForFile(zipped.fileId, zipped.size));
  const fs::path got = app.path() / "got.zip";
  WriteAll(got, viewer_->Data(zipped.fileId));
  EXPECT_TRUE(PythonTestsZip(got));
  const auto entries = ReadZip(got);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(entries[0].data == ReadAll(folder / "f"));
  WaitUntil([&] { return Archives().empty(); });
  EXPECT_TRUE(Archives().empty());
}

TEST_F(FileSend, FolderOverTheLimitTellsTheUiAndSendsWhatWasPacked) {
  viewer_ = std::make_unique<testing::FileViewer>(*gateway);
  Viewers({{"v1", "ACTIVEX"}});
  const fs::path folder = Dir("docs") / "D";
  fs::create_directories(folder);
  for (const char* name : {"a", "b", "c"}) WriteAll(folder / name, Content(60000, name[0]));
  const auto f = Send({folder}, "v1").at(0);
  ASSERT_TRUE(ui->WaitForMessage("MAX_ZIP_SIZE"));
  viewer_->Accept("v1");
  ASSERT_TRUE(viewer_->WaitForFile(f.fileId, f.size));
  EXPECT_EQ(ui->MessagesStartingWith("MAX_ZIP_SIZE"), std::vector<std::string>{"MAX_ZIP_SIZE"});
  const fs::path got = app.path() / "got.zip";
  WriteAll(got, viewer_->Data(f.fileId));
  std::vector<std::string> names;
  for (const auto& e : ReadZip(got)) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"D/a"})) << "the file that would cross the limit is left out";
}

// An agent that runs as root reads what it sends with the desktop user's rights, at the offer, in
// a folder's walk and again when the file is sent: a file or folder only root can read is left
// out, while the user's own arrive whole. The folder's archive, the agent's own file, is sent.
TEST_F(FileSend, AsRootOnlyWhatTheDesktopUserCanReadIsSent) {
  viewer_ = std::make_unique<testing::FileViewer>(*gateway);
  Viewers({{"v1", "ACTIVEX"}});
  UserFolders folders;
  const std::string own = Content(50000, 21);
  const fs::path ownFile = OwnFile(folders.mine / "own.bin", own, kNobody, kNogroup, 0600);
  const fs::path rootsFile = OwnFile(folders.roots / "secret.bin", "root's", 0, 0, 0600);
  const fs::path rootsFolder = OwnFolder(folders.roots / "R", 0, 0, 0700);
  WriteAll(rootsFolder / "r", "root's");
  const fs::path ownFolder = OwnFolder(folders.mine / "D", kNobody, kNogroup, 0700);
  OwnFile(ownFolder / "a", "the user's", kNobody, kNogroup, 0600);
  OwnFile(ownFolder / "rootonly", "root's", 0, 0, 0600);
  WriteAll(OwnFolder(ownFolder / "closed", 0, 0, 0700) / "x", "root's");
  LocalUser desktop(kNobody, "nobody");

  const auto offer = Send({ownFile, rootsFile}, "v1");
  ASSERT_EQ(offer.size(), 1u) << "root's file is left out";
  EXPECT_EQ(offer[0].name, "own.bin");
  viewer_->Accept("v1");
  ASSERT_TRUE(viewer_->WaitForFile(offer[0].fileId, offer[0].size));
  EXPECT_TRUE(viewer_->Data(offer[0].fileId) == own);

  const auto zippedOffer = Send({ownFolder, rootsFolder}, "v1");
  ASSERT_EQ(zippedOffer.size(), 1u) << "the archive, the agent's own file, is offered";
  const auto& zipped = zippedOffer[0];
  viewer_->Accept("v1");
  ASSERT_TRUE(viewer_->WaitForFile(zipped.fileId, zipped.size));
  const fs::path got = app.path() / "got.zip";
  WriteAll(got, viewer_->Data(zipped.fileId));
  EXPECT_TRUE(PythonTestsZip(got));
  std::vector<std::string> names;
  for (const auto& e : ReadZip(got)) names.push_back(e.name);
  EXPECT_EQ(names, std::vector<std::string>{"D/a"}) << "only what the user can read is packed";

  // Readable at the offer, root's alone when the viewer takes it: not sent. The next batch is.
  const fs::path later = OwnFile(folders.mine / "later.bin", "later", kNobody, kNogroup, 0600);
  const int unread = Send({later}, "v1").at(0).fileId;
  Own(later, 0, 0, 0600);
  const auto next = Send({ownFile}, "v1").at(0);
  viewer_->Accept("v1");
  viewer_->Accept("v1");
  ASSERT_TRUE(viewer_->WaitForFile(next.fileId, next.size));
  EXPECT_TRUE(PartNumbers(unread).empty()) << "a file the user can no longer read";
}

// With no desktop user, an agent that runs as root reads nothing the desktop names: a file is not
// offered, and a folder's archive holds nothing of it.
TEST_F(FileSend, AsRootNothingIsReadWithoutADesktopUser) {
  viewer_ = std::make_unique<testing::FileViewer>(*gateway);
  Viewers({{"v1", "ACTIVEX"}});
  UserFolders folders;
  const fs::path file = OwnFile(folders.mine / "own.bin", "the user's", kNobody, kNogroup, 0644);
  LocalUser noSession(kNobody, "");
  testing::LogCapture log;
  log.Mark();
  agent->SendChosenFiles("FileName " + Enc(file) + " v1");
  ASSERT_TRUE(ui->SendBlock("zip_folder FileName " + Enc(folders.mine) + " v1"));
  ASSERT_TRUE(WaitUntil([&] { return log.Since().find("sending folder as Zip") != std::string::npos; }, kPatience))
      << log.Since();
  Barrier();
  const std::string lines = log.Since();
  EXPECT_NE(lines.find("no user of an active login session"), std::string::npos) << lines;
  const auto offers = viewer_->Offers();
  ASSERT_EQ(offers.size(), 1u) << "the folder's archive alone";
  ASSERT_EQ(offers[0].size(), 1u);
  viewer_->Accept("v1");
  ASSERT_TRUE(viewer_->WaitForFile(offers[0][0].fileId, offers[0][0].size));
  const fs::path got = app.path() / "got.zip";
  WriteAll(got, viewer_->Data(offers[0][0].fileId));
  EXPECT_TRUE(PythonTestsZip(got));
  EXPECT_TRUE(ReadZip(got).empty()) << "nothing of the user's folder is packed";
}

// The same for what the local user chooses to send: while the desktop user's session is not on the
// display served, a file and a folder only that user can read, chosen on the display served, are
// not read for it. The file is not offered, also when the request reaches the file transfer past
// the agent's own look-up; the folder's archive holds nothing of it; the log says why. With the
// session on the display served, the same file reaches the viewer whole.
TEST_F(FileSend, AsRootNothingIsReadForADesktopUserWhoseSessionIsNotOnTheDisplay) {
  viewer_ = std::make_unique<testing::FileViewer>(*gateway);
  Viewers({{"v1", "ACTIVEX"}});
  UserFolders folders;
  const std::string secret = Content(50000, 17);
  const fs::path file = OwnFile(folders.mine / "secret.txt", secret, kNobody, kNogroup, 0600);
  const fs::path folder = OwnFolder(folders.mine / "D", kNobody, kNogroup, 0700);
  OwnFile(folder / "a", "the user's", kNobody, kNogroup, 0600);
  const OthersDisplay served;
  for (const auto& c : served.Sessions()) {
    SCOPED_TRACE(c.what);
    LocalUser desktop(kNobody, "nobody", c.display);
    testing::LogCapture log;
    log.Mark();
    const std::size_t before = viewer_->Offers().size();
    ASSERT_TRUE(ui->SendBlock("dialogResponse FileName " + Enc(file) + " v1"));
    const auto refused = [&](const std::string& what) {
      const std::string lines = log.Since();
      const std::size_t at = lines.find(what);
      return at != std::string::npos && lines.find(c.why, at) != std::string::npos;
    };
    EXPECT_TRUE(WaitUntil([&] { return refused("file err") || viewer_->Offers().size() > before; }, kPatience));
    EXPECT_TRUE(refused("file err")) << log.Since();

    // Another viewer's request that reaches the file transfer itself.
    const std::string offer = agent->CurrentFileTransfer()->HandleFileTransfer(
        "FileName " + Enc(file) + " v2", "v2", filetransfer::SentPaths::DesktopUsers);
    EXPECT_EQ(offer.find("FT PERMIT FILE"), std::string::npos) << offer;
    EXPECT_TRUE(refused("no desktop user to read for, no path offered")) << log.Since();

    ASSERT_TRUE(ui->SendBlock("zip_folder FileName " + Enc(folder) + " v1"));
    ASSERT_TRUE(WaitUntil([&] { return log.Since().find("sending folder as Zip") != std::string::npos; }, kPatience))
        << log.Since();
    EXPECT_TRUE(refused("error in getting file info")) << log.Since();
    ASSERT_TRUE(viewer_->WaitForOffers(before + 1));
    Barrier();
    const auto offers = viewer_->Offers();
    ASSERT_EQ(offers.size(), before + 1) << "the folder's archive alone";
    ASSERT_EQ(offers.back().size(), 1u);
    const auto& archive = offers.back()[0];
    EXPECT_EQ(archive.name, "FileDownload.zip");
    viewer_->Accept("v1");
    ASSERT_TRUE(viewer_->WaitForFile(archive.fileId, archive.size));
    const fs::path got = app.path() / "got.zip";
    WriteAll(got, viewer_->Data(archive.fileId));
    EXPECT_TRUE(PythonTestsZip(got));
    EXPECT_TRUE(ReadZip(got).empty()) << "nothing of the user's folder is packed";
  }

  LocalUser desktop(kNobody, "nobody", served.x.display());
  const std::size_t before = viewer_->Offers().size();
  ASSERT_TRUE(ui->SendBlock("dialogResponse FileName " + Enc(file) + " v1"));
  ASSERT_TRUE(viewer_->WaitForOffers(before + 1));
  const auto offer = viewer_->Offers().at(before);
  ASSERT_EQ(offer.size(), 1u);
  EXPECT_EQ(offer[0].name, "secret.txt");
  viewer_->Accept("v1");
  ASSERT_TRUE(viewer_->WaitForFile(offer[0].fileId, offer[0].size));
  EXPECT_TRUE(viewer_->Data(offer[0].fileId) == secret);
}

// The product's limit, for folders whose reads the test holds.
class FolderPacking : public FileSend {
 protected:
  FolderPacking() { zipLimit_ = ZipOptions{}.maxSize; }
};

TEST_F(FolderPacking, UiIsAnsweredWhileAFolderIsPackedAndTheSessionEndRemovesThePartialArchive) {
  viewer_ = std::make_unique<testing::FileViewer>(*gateway);
  Viewers({{"v1", "ACTIVEX"}});
  const fs::path d = Dir("docs") / "D";
  fs::create_directories(d);
  constexpr std::uint64_t kBig = 64ULL << 20;
  constexpr std::uint64_t kHeldFrom = 1ULL << 20;
  testing::GatedFolder folder(d, {{"big", kBig}, {"later", 10}});
  if (!folder.Mounted()) GTEST_SKIP() << "no FUSE mount here: " << folder.Error();
  folder.HoldFrom("big", kHeldFrom);
  ASSERT_TRUE(ui->SendBlock("zip_folder FileName " + Enc(d) + " v1"));
  ASSERT_TRUE(folder.WaitHeld()) << "the packing reads the folder";
  EXPECT_EQ(Archives().size(), 1u) << "an archive in the making";

  const std::size_t from = ui->Messages().size();
  ASSERT_TRUE(ui->SendBlock("buttonClicked stop"));
  EXPECT_TRUE(ui->WaitForMessage("sessionStatus disconnected", 30s, from)) << "the stop button waits for the packing";

  agent->RequestStop();
  folder.Release();
  ASSERT_TRUE(WaitForExit(60s)) << "the session ends";
  EXPECT_TRUE(Archives().empty()) << "the partial archive is removed";
  EXPECT_LT(folder.BytesServed("big"), kHeldFrom + (1ULL << 20)) << "the copy goes on after the session ended";
  EXPECT_EQ(folder.BytesServed("later"), 0u);
  EXPECT_TRUE(viewer_->Offers().empty()) << "nothing is offered";
}

TEST_F(FileSend, ConnectionEndTakesItsObjectAndQueuedArchivesAlong) {
  viewer_ = std::make_unique<testing::FileViewer>(*gateway);
  Viewers({{"v1", "ACTIVEX"}});
  const fs::path folder = Dir("docs") / "D";
  fs::create_directories(folder);
  WriteAll(folder / "f", "queued");
  Send({folder}, "v1");
  ASSERT_EQ(Archives().size(), 1u);
  const auto first = agent->CurrentFileTransfer();
  gateway->Drop();
  ASSERT_TRUE(gateway->WaitForSessions(2));
  WaitUntil([&] { return Archives().empty(); });
  EXPECT_TRUE(Archives().empty()) << "the batch can no longer be sent";
  WaitUntil([&] { return agent->CurrentFileTransfer() != first; });
  ASSERT_NE(agent->CurrentFileTransfer(), first);

  // The new connection's object serves a new request.
  Viewers({{"v1", "ACTIVEX"}});
  const fs::path p = MakeFile("after.bin", 50000);
  const auto f = Send({p}, "v1").at(0);
  viewer_->Accept("v1");
  ASSERT_TRUE(viewer_->WaitForFile(f.fileId, f.size));
  EXPECT_TRUE(viewer_->Data(f.fileId) == ReadAll(p));
}

// A part's write that finds the connection dead (the gateway stopped reading and the write
// deadline passed) carries no error queue of the session's; the session still hears of the end
// and dials again.
class FileSendWithDeadline : public FileSend {
 protected:
  FileSendWithDeadline() { writeDeadline_ = 1s; }
};

TEST_F(FileSendWithDeadline, ConnectionThatDiesUnderAFileSendIsRedialled) {
  viewer_ = std::make_unique<testing::FileViewer>(*gateway, false);
  Viewers({{"v1", "ACTIVEX"}});
  const fs::path p = MakeFile("five.bin", 4 * kPart + 10);
  const int fid = Send({p}, "v1").at(0).fileId;
  gateway->StallReading();
  viewer_->Accept("v1");
  // The viewer asks for the first parts again and again, and they pile up in the sockets until
  // a write can no longer go out.
  const auto end = std::chrono::steady_clock::now() + kPatience;
  bool redialled = false;
  while (!redialled && std::chrono::steady_clock::now() < end) {
    viewer_->Nack(fid, 0);
    redialled = gateway->WaitForSessions(2, 20ms);
  }
  ASSERT_TRUE(redialled) << "a new connection after a part's write failed";
  // The handshake's reply goes out before anything sent after its init message.
  ASSERT_TRUE(gateway->WaitForMatch([](const auto& m) { return m.session == 2 && m.payload.starts_with("INIT"); }));
  Barrier();
  gateway->SendText("STOPMEET");
  ASSERT_EQ(WaitForExit(), "defer_Close");
}

}  // namespace
}  // namespace rc::agent
