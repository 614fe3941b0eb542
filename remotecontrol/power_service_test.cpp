// Power actions, the hand-over files and the unattended setup.

#include "remotecontrol/power_service.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "internal/commonutils/login/login_manager.hpp"
#include "remotecontrol/session_fixture.hpp"
#include "testing/dbus_fixture.hpp"
#include "testing/child_process.hpp"
#include "testing/fake_program.hpp"
#include "testing/gateway/https_server.hpp"
#include "testing/log_capture.hpp"
#include "testing/stand_in_ui.hpp"
#include "testing/zip_archive.hpp"

namespace rc::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Evaluated once at static initialisation; each fixture that fetches over HTTPS asserts it came
// out true before running.
const bool kPowerTrust = testing::InstallTestTrust();

// lstat reports a symlink's own mode rather than its target's. Masking with 07777 keeps the
// permission, setuid, setgid and sticky bits and drops the file type. A failed lstat leaves the
// zeroed struct, so the result is 0.
mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// The system's fixed places, all inside one temporary folder.
SystemLocations Locations(const fs::path& root) {
  // Only "etc" and "work" are created. The two hand-over folders are left missing so that
  // WriteHandOverFile has to make them itself, which the 0700 checks depend on.
  SystemLocations w;
  w.unattendedConfig = (root / "etc/tandor.conf").string();
  w.serviceHandOver = (root / "tmpq/change").string();
  w.restartHandOver = (root / "usrlocal/temp/change").string();
  w.setupWorkRoot = (root / "work").string();
  w.dpkg = (root / "bin/dpkg").string();
  w.pkexec = (root / "bin/pkexec").string();
  w.installLimit = 20s;
  fs::create_directories(root / "etc");
  fs::create_directories(root / "work");
  return w;
}

// An agent that is not connected, with its fixed places in a temporary folder.
struct Agent {
  explicit Agent(const std::string& sessionType, const std::string& webServer = "localhost:1") {
    // Points every path the agent reads or writes at this test's own folder, so the version file
    // and run-as-service script set below are the ones the agent uses.
    PathLayout layout = SetPath("vqm", dir.path().string(), false);
    layout.versionFile = (dir.path() / "version").string();
    layout.runAsServiceScript = (dir.path() / "runasservice.sh").string();
    layout.agentToUiPipe = (ui.StatusPipe()).string();
    InstallPaths(layout);
    StartupState s;
    s.options.sessionType = sessionType;
    s.options.applicationPath = dir.path().string();
    s.uiMode = true;
    s.common.IsTandorAgent = true;
    s.settings.Key = "K1";
    s.settings.AuthKey = "A1";
    s.settings.ClientID = "c7";
    s.settings.PrimaryGateway = "gw1";
    s.settings.SecondaryGateway = "gw2";
    s.settings.Port = 443;
    s.settings.IsSSL = true;
    s.settings.WebSocketUrlStr = "wss://gw1/ws";
    s.settings.WebServerName = webServer;
    s.settings.Group = "g<1>";
    s.arguments.email = "cust@example.com";
    AgentTiming t = Session::Fast();
    t.system = Locations(dir.path());
    where = t.system;
    agent = std::make_unique<RemoteControlAgent>(s, t);
  }
  testing::TempDir dir;
  testing::StandInUi ui{dir.path()};
  SystemLocations where;
  std::unique_ptr<RemoteControlAgent> agent;
};

// Reads HOME the same way the agent does, so the expected UsrDir matches on any machine, including
// one with HOME unset.
std::string HomeValue() {
  const char* h = std::getenv("HOME");
  return h ? h : "";
}

// The restart record keeps "-1" and an empty group even though a group is configured, and AuthKey
// stays empty although the settings hold one. The file is 0600, and its folder is 0700 because
// WriteHandOverFile created it.
TEST(HandOver, RestartFileHoldsTheRecordOwnerOnly) {
  Agent a("normal");
  a.agent->createServiceJson();
  const fs::path file = a.where.restartHandOver;
  EXPECT_EQ(testing::ReadAll(file),
            R"({"Email":"cust@example.com","Version":"-1","UsrDir":")" + HomeValue() +
                R"(","isRestart":true,"Key":"K1","ClientID":"c7","PrimaryGateway":"gw1","SecondaryGateway":"gw2",)"
                R"("Port":443,"IsSSL":true,"WebsocketUrl":"wss://gw1/ws","WebServerName":"localhost:1",)"
                R"("isReboot":true,"Group":"","AuthKey":"","AuthType":""})");
  EXPECT_EQ(ModeOf(file), 0600u);
  EXPECT_EQ(ModeOf(file.parent_path()), 0700u);
}

TEST(HandOver, ServiceFileFollowsAnApprovedServiceStart) {
  struct Case {
    const char* versionFile;  // nullptr: none
    const char* pkexecBody;
    const char* version;  // nullptr: no file written
  };
  // The first case yields "4.2.1" from "4.2.1=build7". A version file without AGENT_VERSION, or no
  // file at all, still produces a record with "-1". A pkexec that exits 126 must leave no file.
  const Case cases[] = {
      {"NAME=x\nAGENT_VERSION=4.2.1=build7\n", "echo \"$@\" > \"$(dirname \"$0\")/pkexec.args\"", "4.2.1"},
      {"NAME=x\n", "echo \"$@\" > \"$(dirname \"$0\")/pkexec.args\"", "-1"},
      {nullptr, "exit 0", "-1"},
      {"AGENT_VERSION=1\n", "exit 126", nullptr},
  };
  for (const auto& c : cases) {
    Agent a("normal");
    if (c.versionFile) std::ofstream(a.dir.path() / "version") << c.versionFile;
    testing::WriteProgram(a.where.pkexec, c.pkexecBody);
    a.agent->createjson("other@example.com");
    const fs::path file = a.where.serviceHandOver;
    if (!c.version) {
      EXPECT_FALSE(fs::exists(file)) << "a refused service start writes nothing";
      continue;
    }
    EXPECT_EQ(testing::ReadAll(file),
              R"({"Email":"other@example.com","Version":")" + std::string(c.version) + R"(","UsrDir":")" + HomeValue() +
                  R"(","isRestart":false,"Key":"K1","ClientID":"c7","PrimaryGateway":"gw1","SecondaryGateway":"gw2",)"
                  R"("Port":443,"IsSSL":true,"WebsocketUrl":"wss://gw1/ws","WebServerName":"localhost:1",)"
                  R"("isReboot":false,"Group":"g\u003c1\u003e","AuthKey":"","AuthType":""})");
    EXPECT_EQ(ModeOf(file), 0600u);
    // Only the cases whose pkexec records its arguments leave this file, so the others skip the
    // check.
    if (fs::exists(a.dir.path() / "bin/pkexec.args")) {
      EXPECT_EQ(testing::ReadAll(a.dir.path() / "bin/pkexec.args"),
                (a.dir.path() / "runasservice.sh").string() + " " + a.dir.path().string() + " user\n");
    }
  }
}

// A symlink where the file should be is replaced by a regular file rather than written through.
// The victim keeps its text, and the new file has the record and mode 0600.
TEST(HandOver, APlantedSymlinkOrAForeignFolderIsNotFollowed) {
  testing::TempDir dir;
  const fs::path folder = dir.path() / "hand";
  fs::create_directories(folder);
  ::chmod(folder.c_str(), 0700);
  const fs::path victim = dir.path() / "victim";
  std::ofstream(victim) << "keep";
  fs::create_symlink(victim, folder / "change");
  EXPECT_EQ(WriteHandOverFile((folder / "change").string(), "{\"Key\":\"K\"}"), "");
  EXPECT_EQ(testing::ReadAll(victim), "keep");
  EXPECT_FALSE(fs::is_symlink(folder / "change"));
  EXPECT_EQ(testing::ReadAll(folder / "change"), "{\"Key\":\"K\"}");
  EXPECT_EQ(ModeOf(folder / "change"), 0600u);

  // A folder that is a link, or that another user owns, is refused.
  const fs::path linked = dir.path() / "linked";
  fs::create_symlink(folder, linked);
  // The folder is reached through a link, so lstat sees a link and not a folder.
  EXPECT_NE(WriteHandOverFile((linked / "change").string(), "x"), "");
  const fs::path foreign = dir.path() / "foreign";
  fs::create_directories(foreign);
  // Giving the folder to another user id needs the privilege to change ownership, so the test only
  // proceeds when it runs with it.
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  EXPECT_NE(WriteHandOverFile((foreign / "change").string(), "x"), "");
  EXPECT_FALSE(fs::exists(foreign / "change"));
}

using Entry = testing::ZipEntry;
std::string Zip(const std::vector<Entry>& entries) { return testing::ZipBytes(entries); }

// The stand-in installer: records where it ran and the modes it found, then marks the product
// as configured (unless told to fail).
std::string Installer(const std::string& config, bool configure = true) {
  // Writes its working folder and the mode of each top-level entry to the config path plus ".ran".
  // It then creates the config file, which is what marks the product as configured, or exits with
  // 3 so the setup counts as failed.
  return "#!/bin/sh\npwd > \"" + config + ".ran\"\nstat -c '%n %a' * >> \"" + config + ".ran\"\n" +
         (configure ? "touch \"" + config + "\"\n" : "exit 3\n");
}

class Setup : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kPowerTrust);
    where = Locations(dir.path());
    testing::ProcessLog().Mark();
  }
  // Runs without a stop token, so only the install limit or the outcome ends it.
  SetupOutcome Run(const std::string& address, bool deb = false) {
    return RunUnattendedSetup(address, deb, where, commonutils::Commonutilities{});
  }
  bool WorkRootEmpty() const { return fs::is_empty(where.setupWorkRoot); }
  std::string Ran() const { return testing::ReadAll(where.unattendedConfig + ".ran"); }

  testing::TempDir dir;
  SystemLocations where;
};

// The expectation encodes where and how the archive lands. The installer runs in a folder named
// "files" inside a private folder with a fixed prefix. install.bin and the lib folder come out
// 700, and the sticky entry loses its sticky bit and shows 777.
TEST_F(Setup, ArchiveIsExtractedPrivatelyAndItsInstallerRun) {
  testing::HttpsServer server({200, Zip({{"install.bin", Installer(where.unattendedConfig), S_IFREG | 0755},
                                         {"lib/", "", S_IFDIR | 0755},
                                         {"lib/helper", "h", S_IFREG | 06755},
                                         {"sticky", "s", S_IFREG | 01777}})});
  // Without the scheme it is put in front.
  EXPECT_EQ(Run(server.Host() + "/pkg/agent.zip"), SetupOutcome::Installed);
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_TRUE(server.Requests()[0].starts_with("GET /pkg/agent.zip HTTP/1.1\r\n")) << server.Requests()[0];
  const std::string ran = Ran();
  EXPECT_TRUE(ran.starts_with(where.setupWorkRoot + "/QuvoTandor-setup.")) << ran;
  EXPECT_NE(ran.find("/files\ninstall.bin 700\nlib 700\nsticky 777\n"), std::string::npos) << ran;
  EXPECT_TRUE(WorkRootEmpty()) << "the private folder is removed";
}

// The installer writes the helper's mode into the config file itself. The setuid and setgid bits
// of 06755 are gone, leaving 755.
TEST_F(Setup, SetuidBitsAreDroppedFromEntries) {
  testing::HttpsServer server({200, Zip({{"install.bin",
                                          "#!/bin/sh\nstat -c '%a' lib/helper > \"" + where.unattendedConfig + "\"\n",
                                          S_IFREG | 0755},
                                         {"lib/helper", "h", S_IFREG | 06755}})});
  EXPECT_EQ(Run("https://" + server.Host() + "/a.zip"), SetupOutcome::Installed);
  EXPECT_EQ(testing::ReadAll(where.unattendedConfig), "755\n");
}

TEST_F(Setup, AnArchiveWithARefusedEntryIsNeverRun) {
  const std::string installer = Installer(where.unattendedConfig);
  // Each archive breaks one rule: an absolute path, a leading "..", a ".." that climbs out through
  // a subfolder, a symlink entry, or no install.bin at all. In every case the installer must not
  // run, and nothing may land outside the work root.
  const std::vector<std::vector<Entry>> archives = {
      {{"install.bin", installer, S_IFREG | 0755}, {"/tmp/rc-absolute-entry", "x"}},
      {{"install.bin", installer, S_IFREG | 0755}, {"../escaped", "x"}},
      {{"install.bin", installer, S_IFREG | 0755}, {"lib/../../escaped", "x"}},
      {{"install.bin", installer, S_IFREG | 0755}, {"link", "/etc/passwd", S_IFLNK | 0777}},
      {{"other.bin", "x", S_IFREG | 0755}},  // no installer at all
  };
  for (const auto& entries : archives) {
    testing::HttpsServer server({200, Zip(entries)});
    ASSERT_EQ(Run("https://" + server.Host() + "/a.zip"), SetupOutcome::InstallFailed) << entries.back().name;
    EXPECT_FALSE(fs::exists(where.unattendedConfig + ".ran")) << entries.back().name;
    EXPECT_TRUE(WorkRootEmpty());
    EXPECT_FALSE(fs::exists(where.setupWorkRoot + "/../escaped"));
  }
  EXPECT_FALSE(fs::exists("/tmp/rc-absolute-entry"));
}

TEST_F(Setup, DebianPackageGoesToDpkgByPath) {
  const std::string package = "not really a deb";
  testing::HttpsServer server({200, package});
  testing::WriteProgram(where.dpkg, "echo \"$@\" > \"" + where.unattendedConfig + ".ran\"\ncat \"$2\" >> \"" +
                                        where.unattendedConfig + ".ran\"\ntouch \"" + where.unattendedConfig + "\"");
  EXPECT_EQ(Run("https://" + server.Host() + "/a.deb?debian=true", true), SetupOutcome::Installed);
  const std::string ran = Ran();
  EXPECT_TRUE(ran.starts_with("-i " + where.setupWorkRoot + "/QuvoTandor-setup.")) << ran;
  EXPECT_TRUE(ran.ends_with("/QuvoTandor.deb\n" + package)) << ran;
  EXPECT_TRUE(WorkRootEmpty());
}

// installLimit changed in the second block stays at 300 ms for the later blocks, which install
// nothing.
TEST_F(Setup, FailedInstallDownloadAndConfiguredSystem) {
  {  // the installer fails and configures nothing
    testing::HttpsServer server({200, Zip({{"install.bin", Installer(where.unattendedConfig, false), S_IFREG | 0755}})});
    EXPECT_EQ(Run("https://" + server.Host() + "/a.zip"), SetupOutcome::InstallFailed);
    EXPECT_TRUE(fs::exists(where.unattendedConfig + ".ran"));
    EXPECT_TRUE(WorkRootEmpty());
  }
  {  // an installer that never ends is stopped at the limit
    where.installLimit = 300ms;
    testing::HttpsServer server({200, Zip({{"install.bin", "#!/bin/sh\nsleep 60\n", S_IFREG | 0755}})});
    EXPECT_EQ(Run("https://" + server.Host() + "/a.zip"), SetupOutcome::InstallFailed);
    EXPECT_TRUE(WorkRootEmpty());
  }
  {  // the download fails: nothing is run, nothing stays
    testing::HttpsServer server({404, "gone"});
    EXPECT_EQ(Run("https://" + server.Host() + "/a.zip"), SetupOutcome::DownloadFailed);
    EXPECT_TRUE(WorkRootEmpty());
  }
  {  // a server whose certificate nobody vouches for is not fetched from
    // The last argument makes the server use a certificate the test trust does not cover, so the
    // TLS handshake fails before any request is recorded.
    testing::HttpsServer server({200, Zip({{"install.bin", Installer(where.unattendedConfig), S_IFREG | 0755}})}, false);
    EXPECT_EQ(Run("https://" + server.Host() + "/a.zip"), SetupOutcome::DownloadFailed);
    EXPECT_TRUE(server.Requests().empty());
    EXPECT_TRUE(WorkRootEmpty());
  }
  {  // already configured: nothing is fetched
    // An existing config file alone is enough for AlreadyConfigured; the server sees no request.
    std::ofstream(where.unattendedConfig) << "";
    testing::HttpsServer server({200, "x"});
    EXPECT_EQ(Run("https://" + server.Host() + "/a.zip"), SetupOutcome::AlreadyConfigured);
    EXPECT_TRUE(server.Requests().empty());
  }
}

// Random bytes: an archive of them is as long as they are.
std::string Noise(std::size_t n) {
  // The fixed seed makes every run build the same bytes, so the package length, and which bound it
  // hits, does not vary.
  std::mt19937 gen(7);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

// The archive with the size of entry `name`, in its local header and in the central directory,
// given as one byte: what the entry announces, not what it holds.
std::string Understated(std::string zip, const std::string& name) {
  // Reads a little-endian 16-bit field, as ZIP headers store them.
  auto u16 = [&](std::size_t at) {
    return static_cast<std::size_t>(static_cast<unsigned char>(zip[at]) | static_cast<unsigned char>(zip[at + 1]) << 8);
  };
  // For every header with the given signature whose name matches, the 4-byte size field is
  // overwritten with 1 in little-endian order. The entry's data is left as it is.
  auto understate = [&](const char* signature, std::size_t nameLengthAt, std::size_t nameAt, std::size_t sizeAt) {
    for (std::size_t at = 0; (at = zip.find(signature, at, 4)) != std::string::npos; at += 4) {
      if (at + nameAt > zip.size() || zip.compare(at + nameAt, u16(at + nameLengthAt), name) != 0) continue;
      zip.replace(at + sizeAt, 4, std::string("\x01\0\0\0", 4));
    }
  };
  // These offsets are the standard ZIP layouts. The local header has the uncompressed size at 22,
  // the name length at 26 and the name at 30; the central directory entry has them at 24, 28 and
  // 46.
  understate("PK\x03\x04", 26, 30, 22);
  understate("PK\x01\x02", 28, 46, 24);
  return zip;
}

// A package longer than its bound is not kept, and one that unpacks past its bound, however small
// it is, is not unpacked: in neither is anything run, and nothing stays.
TEST_F(Setup, PackagePastItsBoundsIsRefusedAndNothingRun) {
  where.maxPackageBytes = 256 * 1024;
  where.maxExtractedBytes = 1 << 20;
  const std::string installer = Installer(where.unattendedConfig);
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    SetupOutcome outcome;
  };
  const Case cases[] = {
      {"a long package", {{"install.bin", installer, S_IFREG | 0755}, {"data", Noise(300 * 1024)}},
       SetupOutcome::DownloadFailed},
      {"an entry that unpacks past the bound",
       {{"install.bin", installer, S_IFREG | 0755}, {"blob", std::string(4 << 20, '\0')}}, SetupOutcome::InstallFailed},
      {"entries that together unpack past it",
       {{"install.bin", installer, S_IFREG | 0755}, {"a", std::string(600 << 10, '\0')}, {"b", std::string(600 << 10, '\0')}},
       SetupOutcome::InstallFailed},
      {"an entry that understates its size",
       {{"install.bin", installer, S_IFREG | 0755}, {"blob", std::string(4 << 20, '\0')}}, SetupOutcome::InstallFailed},
  };
  for (const auto& c : cases) {
    // The understating case is recognised by its label, since its entries match the second case.
    const bool understated = std::string(c.what).find("understates") != std::string::npos;
    const std::string package = understated ? Understated(Zip(c.entries), "blob") : Zip(c.entries);
    // Each InstallFailed package must stay under 64 KiB. That way it is the unpacked size, not the
    // download size, that gets the package refused.
    if (c.outcome == SetupOutcome::InstallFailed) {
      ASSERT_LT(package.size(), 64u << 10) << c.what;
    }
    testing::HttpsServer server({200, package});
    EXPECT_EQ(Run("https://" + server.Host() + "/a.zip"), c.outcome) << c.what;
    EXPECT_FALSE(fs::exists(where.unattendedConfig + ".ran")) << c.what << ": nothing is run";
    EXPECT_TRUE(WorkRootEmpty()) << c.what;
  }
}

// With four entries and a limit of three, nothing at all is written to the folder, so the entry
// count is checked before any entry is extracted. A limit of four lets all of them through.
TEST_F(Setup, ArchiveWithTooManyEntriesIsNotUnpacked) {
  testing::TempDir tmp;
  const fs::path archive = tmp.path() / "a.zip", folder = tmp.path() / "files";
  std::ofstream(archive) << Zip({{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}});
  fs::create_directories(folder);
  EXPECT_FALSE(ReadZip(archive.string(), folder.string(), {.maxEntries = 3}).ok());
  EXPECT_TRUE(fs::is_empty(folder));
  EXPECT_TRUE(ReadZip(archive.string(), folder.string(), {.maxEntries = 4}).ok());
  EXPECT_EQ(testing::ReadAll(folder / "d"), "4");
}

// The unattended setup as the local user starts it, in a session that then ends.
class SetupInSession : public Session {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kPowerTrust);
    privatePipes = true;
    ui = std::make_unique<testing::StandInUi>(app.path());
    AgentTiming t = Fast();
    t.system = Locations(root.path());
    // Ten minutes is far beyond any test's waits, so a stop within the test can only come from the
    // session ending.
    t.system.installLimit = 10min;  // only the session's end can stop it within a test
    where = t.system;
    testing::GatewayOptions o;
    o.handshake_reply = kGranted;
    gateway = std::make_unique<testing::StandInGateway>(o);
    StartAgent(*gateway, t, true);
    ASSERT_TRUE(gateway->WaitForSessions(1));
    // Served: what the setup tells the viewer reaches the gateway.
    ASSERT_TRUE(WaitUntil([&] { return agent->CurrentFileTransfer() != nullptr; }));
  }
  void Approve(const testing::HttpsServer& server) {
    // The local user's answer carries the address without a scheme. The viewer is first told
    // ACCEPTED before the setup runs.
    ASSERT_TRUE(ui->SendBlock("dialogResponse vksConfigureApproved " + server.Host() + "/a.zip"));
    ASSERT_TRUE(gateway->WaitForMatch([](const testing::ReceivedMessage& m) {
      return m.text && m.payload == "FWD SETUP_VKS_STATUS ACCEPTED\r\n";
    }));
  }
  void EndSession() {
    // "defer_Close" is the exit that the session's end is expected to produce.
    gateway->SendText("STOPMEET");
    ASSERT_EQ(WaitForExit(), "defer_Close");
  }
  bool WorkRootEmpty() const { return fs::is_empty(where.setupWorkRoot); }

  testing::TempDir root;
  SystemLocations where;
  std::unique_ptr<testing::StandInUi> ui;
};

TEST_F(SetupInSession, SessionEndStopsADownloadWithoutEnd) {
  // The server trickles the body and never finishes it. The test waits until more than 4096 bytes
  // have gone out and the private folder exists, so the session ends in the middle of the
  // download.
  testing::HttpsServer server({.trickle = 1024});
  Approve(server);
  ASSERT_TRUE(WaitUntil([&] { return server.BodyBytesSent() > 4096 && !WorkRootEmpty(); })) << "downloading";
  EndSession();
  EXPECT_TRUE(WaitUntil([&] { return agent->RunningTasks() == 0; })) << "the download outlives the session";
  EXPECT_TRUE(WorkRootEmpty());
  // A stopped setup adds no status, so the viewer has only heard ACCEPTED.
  EXPECT_EQ(Lines(*gateway, "FWD SETUP_VKS_STATUS"), std::vector<std::string>{"FWD SETUP_VKS_STATUS ACCEPTED\r\n"});
}

TEST_F(SetupInSession, SessionEndStopsTheInstallerAndWhatItStarted) {
  const fs::path pids = root.path() / "pids";
  // The installer starts a long sleep in the background and records its own pid and the child's.
  // The rename makes the file appear whole, so the test never reads half a line.
  testing::HttpsServer server({200, Zip({{"install.bin",
                                          "#!/bin/sh\nsleep 600 &\necho $$ $! > " + pids.string() + ".new\nmv " +
                                              pids.string() + ".new " + pids.string() + "\nwait\n",
                                          S_IFREG | 0755}})});
  struct EndProcesses {  // should the session's end leave them
    fs::path file;
    // Kills both processes if they are still there, so a failing test leaves no sleep running.
    ~EndProcesses() {
      std::istringstream in(testing::ReadAll(file));
      for (pid_t pid; in >> pid;) ::kill(pid, SIGKILL);
    }
  } endProcesses{pids};
  Approve(server);
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(pids); })) << "the installer did not start";
  pid_t installer = 0, child = 0;
  std::istringstream(testing::ReadAll(pids)) >> installer >> child;
  ASSERT_TRUE(testing::ProcessRuns(installer) && testing::ProcessRuns(child));
  EndSession();
  // The child must end as well, not just the installer, so the stop has to reach what the
  // installer started.
  EXPECT_TRUE(WaitUntil([&] { return !testing::ProcessRuns(installer) && !testing::ProcessRuns(child); }))
      << "the installer outlives the session";
  EXPECT_TRUE(WaitUntil([&] { return agent->RunningTasks() == 0; }));
  EXPECT_TRUE(WorkRootEmpty());
}

// An installer in the middle of its work is told to stop and given the time to end cleanly.
TEST_F(SetupInSession, SessionEndLetsTheInstallerEndCleanly) {
  const fs::path log = root.path() / "installer.log";
  // On SIGTERM the installer logs, waits 0.3 s and logs again before exiting. "ended" therefore
  // only appears if at least that much grace passes between SIGTERM and any SIGKILL.
  testing::HttpsServer server(
      {200, Zip({{"install.bin",
                  "#!/bin/sh\ntrap '/bin/echo TERM >> " + log.string() + "; /bin/sleep 0.3; /bin/echo ended >> " +
                      log.string() + "; exit 0' TERM\n/bin/sleep 600 &\n/bin/echo started >> " + log.string() +
                      "\nwait\n",
                  S_IFREG | 0755}})});
  Approve(server);
  ASSERT_TRUE(WaitUntil([&] { return testing::ReadAll(log) == "started\n"; })) << "the installer did not start";
  EndSession();
  EXPECT_TRUE(WaitUntil([&] { return testing::ReadAll(log) == "started\nTERM\nended\n"; })) << testing::ReadAll(log);
  EXPECT_TRUE(WaitUntil([&] { return agent->RunningTasks() == 0; }));
  EXPECT_TRUE(WorkRootEmpty());
  // The product's grace ends well before the agent stops waiting for the session's tasks.
  EXPECT_LE(SystemLocations{}.installStopGrace + 2s, AgentTiming{}.shutdownGrace);
}

// The mocked login manager on a private bus.
class Power : public Session {
 protected:
  void SetUp() override {
    // The private bus is checked first, so the mocked power calls can never reach a real login
    // manager.
    bus = &testing::ProcessBus();
    ASSERT_TRUE(bus->SystemBusIsPrivate()) << "refusing to run against a real system bus";
    bus->Reset();
    bus->ClearCalls(testing::DbusFixture::kManager);
    // One active session is added for the lock and log-off calls to find.
    session = bus->AddSession("s1", "seat0", 1000, "alice", true);
  }
  testing::DbusFixture* bus = nullptr;
  std::string session;
};

TEST_F(Power, ViewerPowerWordsReachTheLoginManager) {
  auto& gw = Granted();
  struct Case {
    const char* line;
    const char* path;  // "" for the manager
    const char* method;
  };
  // Log-off is expected as Kill on the session object, which the mocked session is given here.
  bus->AddMethod(session, commonutils::login::kSessionIface, "Kill", "si", "", "");
  // A path of "" means the call goes to the manager; any other value means the session added in
  // SetUp.
  const Case cases[] = {
      {"FWD 1 NORMAL_REBOOT_REQUEST", "", "Reboot"},
      {"FWD 1 PO_SHUTDOWN", "", "PowerOff"},
      {"FWD 1 PO_LOGOFF_USER", "s", "Kill"},
      {"FWD 1 PO_LOCK_USER", "s", "Lock"},
  };
  for (const auto& c : cases) {
    const std::string path = *c.path ? session : testing::DbusFixture::kManager;
    gw.SendText(c.line);
    // Exactly one call per line, so each viewer word maps to one method and is not repeated.
    EXPECT_TRUE(WaitUntil([&] { return bus->MethodCalls(path, c.method).size() == 1; })) << c.line;
  }
  // The restart tells the gateway why the connection is about to go.
  EXPECT_EQ(Lines(gw, "FWD CONN_LOST_REASON"), std::vector<std::string>{"FWD CONN_LOST_REASON TECH_REBOOT\n"});
  gw.SendText("STOPMEET");
  ASSERT_EQ(WaitForExit(), "defer_Close");
}

TEST_F(Power, RestartInServiceModeOnlyAsksTheLocalUser) {
  testing::HttpsServer web({200, ""});
  // A "ras" restart and a "Service" request each only open a dialog. The local UI receives the
  // prompt, and the login manager gets no Reboot.
  for (const auto& [type, action, prompt] : {std::tuple{"ras", "Restart", "dialogPrompt rebootPc\r\n"},
                                              std::tuple{"normal", "Service", "dialogPrompt runAsService\r\n"}}) {
    Agent a(type, web.Host());
    a.agent->handlePower(action);
    ASSERT_TRUE(a.ui.WaitForMessage("dialogPrompt")) << type;
    EXPECT_EQ(a.ui.MessagesStartingWith("dialogPrompt"), std::vector<std::string>{prompt});
  }
  EXPECT_TRUE(bus->MethodCalls(testing::DbusFixture::kManager, "Reboot").empty());
  // Every power word counts as a use of the feature.
  ASSERT_EQ(web.Requests().size(), 2u);
  EXPECT_NE(web.Requests()[0].find("&feature_id=5&feature_name=power_command "), std::string::npos);
}

// A session that times out with the lock action locks the desktop before it says goodbye.
TEST_F(Power, TimeOutWithTheLockActionLocksTheScreen) {
  // A tick channel the test feeds by hand replaces the real idle clock, so the time-out is reached
  // by the number of ticks sent, not by waiting.
  auto ticks = std::make_shared<queue::Channel<queue::Clock::time_point>>(0);
  AgentTiming timing = Fast();
  timing.idle.absenceTicks = ticks;
  testing::GatewayOptions o;
  // The handshake's settings pick the time-out action that this test expects to lock the desktop.
  o.handshake_reply = "SUCCEEDED\nCLIENT_ID c1\nAPP_SETTINGS {\"idle_time_out_action\":2,\"notifications\":[]}";
  gateway = std::make_unique<testing::StandInGateway>(o);
  StartAgent(*gateway, timing);
  ASSERT_TRUE(gateway->WaitForSessions(1));
  gateway->WaitForMessages(3);
  // Each send has 20 s to be taken, so a stuck agent fails the assertion instead of hanging the
  // test.
  for (int i = 0; i < 181; ++i) ASSERT_TRUE(ticks->send(queue::Clock::now(), {}, queue::Clock::now() + 20s)) << i;
  ASSERT_EQ(WaitForExit(), "defer_Close");
  // The lock lands on the session's object before the goodbye line reaches the gateway.
  EXPECT_EQ(bus->MethodCalls(session, "Lock").size(), 1u);
  EXPECT_EQ(Lines(*gateway, "ATT STOP ME"), std::vector<std::string>{"ATT STOP ME SESSION_TIMEOUT\n"});
}

TEST_F(Power, UnattendedSetupAnswersTheViewer) {
  testing::TempDir root;
  AgentTiming timing = Fast();
  timing.system = Locations(root.path());
  Granted(timing);
  testing::HttpsServer server({200, Zip({{"install.bin", Installer(timing.system.unattendedConfig), S_IFREG | 0755}})});
  // The first call installs and the second finds the config it left, giving INSTALLATION_SUCCESS
  // then ALREADY_CONFIGURED.
  agent->handleVKSSetup(server.Host() + "/a.zip");
  agent->handleVKSSetup(server.Host() + "/a.zip");
  // With the config removed and the server answering 500, the third call fails its download and so
  // sends nothing.
  server.Respond({500, ""});
  fs::remove(timing.system.unattendedConfig);
  agent->handleVKSSetup(server.Host() + "/a.zip");
  // The ping's echo is a barrier: once it comes back, every status sent before it has reached the
  // gateway and can be counted.
  gateway->SendText("PINGGW 1");
  ASSERT_TRUE(gateway->WaitForMatch([](const testing::ReceivedMessage& m) { return m.payload == "PINGGW 1\n"; }));
  EXPECT_EQ(Lines(*gateway, "FWD SETUP_VKS_STATUS"),
            (std::vector<std::string>{"FWD SETUP_VKS_STATUS INSTALLATION_SUCCESS\r\n",
                                      "FWD SETUP_VKS_STATUS ALREADY_CONFIGURED\r\n"}))
      << "a failed download tells the viewer nothing";
  gateway->SendText("STOPMEET");
  ASSERT_EQ(WaitForExit(), "defer_Close");
}

}  // namespace
}  // namespace rc::agent
