#include "internal/commonutils/display/display_discovery.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>

#include "internal/commonutils/display/authority_copy.hpp"
#include "internal/commonutils/xauth/xauthority.hpp"
#include "testing/child_process.hpp"
#include "testing/dbus_fixture.hpp"
#include "testing/temp_dir.hpp"
#include "testing/wait.hpp"
#include "testing/x_server.hpp"

namespace rc::commonutils::display {

// Failures show the display found by its parts.
void PrintTo(const DisplayEnv& env, std::ostream* os) {
  *os << "{display " << env.display << ", xauthority " << env.xauthority << ", owner " << env.owner_uid << ":"
      << env.owner_gid << ", server_xauthority \"" << env.server_xauthority << "\"}";
}

namespace {

using testing::TempDir;
using testing::XServer;

constexpr uid_t kOtherUser = 12345;

auto AcceptAll = [](pid_t) { return true; };

TEST(ProcessList, ParsesServerCommandLines) {
  struct Case {
    const char* name;
    std::string lines;
    std::map<std::string, std::string> displays;
    std::vector<std::string> auth_files;
  };
  const Case cases[] = {
      {"display manager server",
       "812 /usr/lib/xorg/Xorg vt7 -displayfd 3 -auth /run/user/120/gdm/Xauthority -nolisten tcp :0\n",
       {{":0", "/run/user/120/gdm/Xauthority"}},
       {"/run/user/120/gdm/Xauthority"}},
      {"-auth as the last word", "9 /usr/lib/xorg/Xorg :1 -auth\n", {}, {}},
      {"two servers",
       "5 /usr/bin/Xorg :0 -auth /a\n6 /usr/bin/Xorg -auth /b :1.0 vt2\n",
       {{":0", "/a"}, {":1.0", "/b"}},
       {"/a", "/b"}},
      {"authority path that looks like a display", "7 /usr/bin/Xorg -auth /tmp/:5/auth :0\n",
       {{":0", "/tmp/:5/auth"}}, {"/tmp/:5/auth"}},
      {"no display on the command line", "8 /usr/lib/xorg/Xorg vt1 -displayfd 3 -auth /x\n", {}, {"/x"}},
      {"several authority files", "8 /usr/bin/Xorg :2 -auth /first -auth /second\n", {{":2", "/first"}},
       {"/first", "/second"}},
      {"names starting with a dash", "8 /usr/bin/Xorg -auth -o :3\n", {{":3", "-o"}}, {"-o"}},
      {"no process id", "/usr/bin/Xorg -auth /x :0\nabc /usr/bin/Xorg -auth /y :1\n", {}, {}},
      {"empty", "", {}, {}},
  };
  for (const auto& c : cases) {
    const DisplayTable t = ParseDisplayTable(c.lines, AcceptAll);
    EXPECT_EQ(t.displays, c.displays) << c.name;
    EXPECT_EQ(t.auth_files, c.auth_files) << c.name;
  }
}

TEST(ProcessList, KeepsOnlyXServerLinesWithAuthority) {
  const std::string huge = "1 /usr/lib/xorg/Xorg -auth /h :9 " + std::string(70 * 1024, 'a');
  const std::string text = "1 /usr/lib/xorg/Xorg -auth /a :0\n"
                           "2 /usr/bin/Xvfb -auth /b :1\n"
                           "3 /usr/bin/Xorgish -auth /c :2\n"
                           "4 /opt/xorg -auth /d :3\n" +
                           huge + "\n" +
                           "5 /usr/lib/xorg/Xorg :4\n"
                           "6 /usr/lib/xorg/Xorg\t-auth /e :5";
  EXPECT_EQ(KeepXServerLines(text), "1 /usr/lib/xorg/Xorg -auth /a :0\n4 /opt/xorg -auth /d :3\n"
                                    "6 /usr/lib/xorg/Xorg\t-auth /e :5\n");
}

TEST(ProcessList, OwnerOfTheProcessDecides) {
  TempDir proc;
  std::filesystem::create_directory(proc.path() / "100");
  std::filesystem::create_directory(proc.path() / "200");
  ASSERT_EQ(::chown((proc.path() / "200").c_str(), kOtherUser, kOtherUser), 0);
  const std::set<uid_t> owners = {0};
  EXPECT_TRUE(ProcessOwnedBy(proc.path(), 100, owners));
  EXPECT_FALSE(ProcessOwnedBy(proc.path(), 200, owners));
  EXPECT_FALSE(ProcessOwnedBy(proc.path(), 300, owners));
  EXPECT_TRUE(ProcessOwnedBy(proc.path(), 200, {0, kOtherUser}));
}

// Each server line's authority files count with that line's owner: a process of an accepted user
// whose command line merely reads like a server naming root's file (which that user cannot read)
// loses its own entries, never those of root's server naming the same file.
TEST(ProcessList, AuthorityFilesCountForEachServerLineWithItsOwner) {
  TempDir dir;  // only root can enter it
  const std::string roots = (dir.path() / "roots").string();
  std::ofstream(roots) << "";
  ASSERT_EQ(::chmod(roots.c_str(), 0600), 0);
  TempDir open;  // what is in it anyone may read
  std::filesystem::permissions(open.path(), std::filesystem::perms::others_exec, std::filesystem::perm_options::add);
  const std::string shared = (open.path() / "shared").string();
  std::ofstream(shared) << "";
  ASSERT_EQ(::chmod(shared.c_str(), 0644), 0);
  TempDir proc;
  std::filesystem::create_directory(proc.path() / "100");  // root's server
  std::filesystem::create_directory(proc.path() / "200");  // a process of an accepted user
  ASSERT_EQ(::chown((proc.path() / "200").c_str(), kOtherUser, kOtherUser), 0);
  TempDir bin;
  ProcessListOptions options;
  options.ps_argv = {"/bin/cat", (bin.path() / "listing").string()};
  options.proc_root = proc.path();
  options.accepted_owners = [] { return std::set<uid_t>{0, kOtherUser}; };

  constexpr uid_t kRoot = 0;
  constexpr uid_t kUser = kOtherUser;
  using Entry = std::pair<std::string, uid_t>;  // file, its server line's owner
  struct Case {
    const char* name;
    std::string lines;
    std::map<std::string, Entry> displays;
    std::vector<Entry> auth_files;
  };
  const Case cases[] = {
      {"the user's line after root's", "100 /usr/lib/xorg/Xorg :0 -auth " + roots + "\n" +
                                           "200 /usr/lib/xorg/Xorg :7 -auth " + roots + "\n",
       {{":0", {roots, kRoot}}}, {{roots, kRoot}}},
      {"the user's line before root's", "200 /usr/lib/xorg/Xorg :7 -auth " + roots + "\n" +
                                            "100 /usr/lib/xorg/Xorg :0 -auth " + roots + "\n",
       {{":0", {roots, kRoot}}}, {{roots, kRoot}}},
      {"the user's line naming root's display", "100 /usr/lib/xorg/Xorg :0 -auth " + roots + "\n" +
                                                    "200 /usr/lib/xorg/Xorg :0 -auth " + roots + "\n",
       {{":0", {roots, kRoot}}}, {{roots, kRoot}}},
      {"entries decided one by one, in order",
       "200 /usr/lib/xorg/Xorg :7 -auth " + roots + " -auth " + shared + "\n" +
           "100 /usr/lib/xorg/Xorg -auth " + shared + " -auth " + roots + " :0\n",
       {{":0", {shared, kRoot}}}, {{shared, kUser}, {shared, kRoot}, {roots, kRoot}}},
      {"a file the user may read", "200 /usr/lib/xorg/Xorg :7 -auth " + shared + "\n" +
                                       "100 /usr/lib/xorg/Xorg :0 -auth " + shared + "\n",
       {{":0", {shared, kRoot}}, {":7", {shared, kUser}}}, {{shared, kUser}, {shared, kRoot}}},
  };
  for (const auto& c : cases) {
    std::ofstream(bin.path() / "listing", std::ios::trunc) << c.lines;
    const DisplayTable t = getDisplaysIDsAndXAuths(2, options);
    ASSERT_EQ(t.display_owners.size(), t.displays.size()) << c.name;
    std::map<std::string, Entry> displays;
    for (const auto& [display, file] : t.displays) {
      const ProcessOwner owner = t.DisplayOwner(display);
      displays[display] = {file, owner.uid};
      EXPECT_EQ(owner.gid, owner.uid) << c.name << ": the server's group, " << display;
    }
    EXPECT_EQ(displays, c.displays) << c.name;
    ASSERT_EQ(t.auth_file_owners.size(), t.auth_files.size()) << c.name;
    std::vector<Entry> files;
    for (std::size_t i = 0; i < t.auth_files.size(); ++i) files.emplace_back(t.auth_files[i], t.AuthFileOwner(i).uid);
    EXPECT_EQ(files, c.auth_files) << c.name;
  }
}

// What the agent reads for a display is its own copy of the cookie when the server is a user's,
// read with that user's rights: a file only root can read gives the copy no cookie. A root
// server's file is read as it is.
TEST(AgentsAuthority, AUsersServersCookieIsCopiedWithTheOwnersRights) {
  constexpr uid_t kNobody = 65534;
  TempDir dir;
  std::filesystem::permissions(dir.path(), std::filesystem::perms::others_exec, std::filesystem::perm_options::add);
  const xauth::XauthCookie cookie{"MIT-MAGIC-COOKIE-1", "0123456789abcdef"};
  const auto write = [&](const std::string& name, uid_t owner) {
    const auto path = dir.path() / name;
    std::ofstream(path) << xauth::XauthRecordForAnyHost(5, cookie);
    EXPECT_EQ(::chown(path.c_str(), owner, owner), 0);
    EXPECT_EQ(::chmod(path.c_str(), 0600), 0);
    return path.string();
  };
  const std::string roots = write("roots", 0);
  const std::string owners = write("owners", kNobody);
  struct Case {
    const char* name;
    DisplayEnv named;
    bool copied;
    bool cookie;
  };
  const Case cases[] = {
      {"root's file named by a user's server", {":5", roots, kNobody, kNobody}, true, false},
      {"the user's own file", {":5", owners, kNobody, kNobody}, true, true},
      {"root's server", {":5", roots, 0, 0}, false, true},
  };
  for (const auto& c : cases) {
    const auto got = AgentsAuthority(c.named);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
    EXPECT_EQ(got->ServerAuthority(), c.named.xauthority) << c.name;
    EXPECT_EQ(got->xauthority != c.named.xauthority, c.copied) << c.name;
    const auto read = xauth::ReadXauthCookie(got->xauthority, ":5");
    EXPECT_EQ(read.has_value(), c.cookie) << c.name;
    if (read) {
      EXPECT_EQ(read->data, cookie.data) << c.name;
    }
    RemoveAuthorityCopy(*got);
    if (c.copied) {
      EXPECT_FALSE(std::filesystem::exists(got->xauthority)) << c.name;
    }
  }
  EXPECT_TRUE(std::filesystem::exists(roots)) << "only the agent's copies are removed";
}

// A stand-in probe that answers with the exit statuses listed in a file, one per run, and logs
// its arguments.
class ScriptedProbe {
 public:
  explicit ScriptedProbe(const std::vector<std::string>& answers) {
    std::ofstream(dir_.path() / "answers") << [&] {
      std::string s;
      for (const auto& a : answers) s += a + "\n";
      return s;
    }();
    std::ofstream(path()) << "#!/bin/sh\n"
                             "d=$(dirname \"$0\")\n"
                             "echo \"$*\" >> \"$d/runs\"\n"
                             "a=$(head -n 1 \"$d/answers\")\n"
                             "sed -i 1d \"$d/answers\"\n"
                             "case \"$a\" in\n"
                             "  hang) exec sleep 30 ;;\n"
                             "  signal) kill -9 $$ ;;\n"
                             "  *) exit \"$a\" ;;\n"
                             "esac\n";
    std::filesystem::permissions(path(), std::filesystem::perms::owner_all);
  }
  std::string path() const { return (dir_.path() / "probe").string(); }
  std::vector<std::string> Runs() const {
    std::ifstream in(dir_.path() / "runs");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  TempDir dir_;
};

TEST(DisplayProbe, AnswersDecideTheCheck) {
  struct Case {
    std::vector<std::string> answers;
    bool active;
    int runs;  // -1: a run cut short by its limit may not have logged itself yet
  };
  const Case cases[] = {
      {{"10"}, true, 1},
      {{"20"}, false, 1},
      {{"25", "10", "10"}, true, 3},
      {{"25", "10", "25", "10"}, false, 4},
      {{"25", "20"}, false, 2},
      {{"3"}, false, 1},
      {{"hang"}, false, -1},
      {{"signal"}, false, 1},
  };
  for (const auto& c : cases) {
    ScriptedProbe probe(c.answers);
    DisplaySearch search;
    search.probe_path = probe.path();
    // Generous, since the machine may be busy; only the hanging probe meets its limit.
    search.probe_limit = c.runs < 0 ? std::chrono::milliseconds(300) : testing::kPatience;
    EXPECT_EQ(isDisplayActive(":3", "/auth file", search), c.active) << c.answers.front();
    const auto runs = probe.Runs();
    if (c.runs >= 0) {
      EXPECT_EQ(runs.size(), static_cast<size_t>(c.runs)) << c.answers.front();
    }
    if (!runs.empty()) {
      EXPECT_EQ(runs[0], "-x /auth file -d :3");
    }
    if (runs.size() > 1) {
      EXPECT_EQ(runs[1], "-x /auth file -d :3 -o M");
    }
  }
}

TEST(DisplayProbe, TimedRunResults) {
  ScriptedProbe hang({"hang"}), signal({"signal"}), seven({"7"});
  EXPECT_EQ(timeOutFunctuion(hang.path(), std::chrono::milliseconds(200), 1, {}), 500);
  EXPECT_EQ(timeOutFunctuion(signal.path(), testing::kPatience, 1, {}), -1);
  EXPECT_EQ(timeOutFunctuion(seven.path(), testing::kPatience, 1, {}), 7);
  EXPECT_EQ(timeOutFunctuion("/nonexistent/probe", testing::kPatience, 1, {}), -1);
  // A limit that is not positive has passed before the probe answers; it never waits unbounded.
  EXPECT_EQ(timeOutFunctuion(hang.path(), std::chrono::milliseconds(0), 1, {}), 500);
  EXPECT_EQ(timeOutFunctuion(hang.path(), std::chrono::milliseconds(-5), 1, {}), 500);
}

// A display number that no X server of this machine has taken: its socket is not there.
int UnusedDisplayNumber() {
  for (int n = 64;; ++n) {
    const std::string number = std::to_string(n);
    if (!std::filesystem::exists("/tmp/.X11-unix/X" + number) && !std::filesystem::exists("/tmp/.X" + number + "-lock"))
      return n;
  }
}

// A process of user `uid` that merely reads like an X server: its command line is
// "/usr/lib/xorg/Xorg" and then whatever it waits with, then ARGS. Stopped by the destructor.
class LookAlikeServer {
 public:
  LookAlikeServer(uid_t uid, const std::vector<std::string>& args) {
    const std::string id = std::to_string(uid);
    std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--",
                                     "/bin/bash", "-c",
                                     "exec -a /usr/lib/xorg/Xorg /usr/bin/python3 -c 'import signal; signal.pause()' \"$@\"",
                                     "bash"};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = testing::SpawnChild(argv);
  }
  ~LookAlikeServer() { testing::StopChild(pid_); }
  LookAlikeServer(const LookAlikeServer&) = delete;
  LookAlikeServer& operator=(const LookAlikeServer&) = delete;

  pid_t pid() const { return pid_; }
  // Its command line as the process list shows it, once it runs as `uid`; empty when it did not.
  std::string WaitForCommandLine(uid_t uid) const {
    std::string line;
    testing::WaitUntil([&] {
      std::ifstream in("/proc/" + std::to_string(pid_) + "/cmdline");
      std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const auto owner = OwnerOf("/proc", pid_);
      if (!all.starts_with("/usr/lib/xorg/Xorg") || !owner || owner->uid != uid) return false;
      if (all.ends_with('\0')) all.pop_back();
      std::replace(all.begin(), all.end(), '\0', ' ');
      line = all;
      return true;
    });
    return line;
  }

 private:
  pid_t pid_ = -1;
};

// A real X server whose command line looks like a display manager's: Xvfb started through a
// link named Xorg, with a white root window so that the probe sees a picture.
class LiveServer : public ::testing::Test {
 protected:
  static XServer StartXorgNamedServer(const TempDir& dir) {
    std::filesystem::create_symlink("/usr/bin/Xvfb", dir.path() / "Xorg");
    testing::XServerOptions o;
    o.binary = (dir.path() / "Xorg").string();
    o.width = 640;
    o.height = 480;
    o.extra_args = {"-wr"};
    return XServer(o);
  }

  LiveServer() : server_(StartXorgNamedServer(bin_)) {
    search_.probe_path = PANELCHECK_PATH;
    search_.probe_limit = testing::kPatience;
    // Only the servers this test started.
    search_.processes.timeout = testing::kPatience;
    search_.processes.ps_argv = {"/bin/ps", "--ppid", std::to_string(getpid()), "-o", "pid=,args="};
    search_.processes.accepted_owners = [] { return std::set<uid_t>{0}; };
  }

  // The server's process seen as another user's, a user the search accepts.
  void ServerOfOtherUser() {
    const auto process = proc_.path() / std::to_string(server_.pid());
    std::filesystem::create_directory(process);
    ASSERT_EQ(::chown(process.c_str(), kOtherUser, kOtherUser), 0);
    search_.processes.proc_root = proc_.path();
    search_.processes.accepted_owners = [] { return std::set<uid_t>{0, kOtherUser}; };
  }

  void UseProcessLines(const std::string& text) {
    std::ofstream(bin_.path() / "listing") << text;
    search_.processes.ps_argv = {"/bin/cat", (bin_.path() / "listing").string()};
  }

  TempDir bin_;
  XServer server_;
  DisplaySearch search_;
  TempDir proc_;
};

TEST_F(LiveServer, FoundFromTheProcessListAndStored) {
  const DisplayTable table = getDisplaysIDsAndXAuths(1, search_.processes);
  ASSERT_TRUE(table.displays.contains(server_.display()));
  EXPECT_EQ(table.displays.at(server_.display()), server_.auth_file());
  // The whole process list of the machine holds it as well.
  ProcessListOptions everything;
  everything.accepted_owners = [] { return std::set<uid_t>{0}; };
  const DisplayTable all = getDisplaysIDsAndXAuths(2, everything);
  ASSERT_TRUE(all.displays.contains(server_.display()));
  EXPECT_EQ(all.displays.at(server_.display()), server_.auth_file());

  auto found = GetDisplayEnv(search_);
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_EQ(found->display, server_.display());
  EXPECT_EQ(found->xauthority, server_.auth_file());

  DisplayEnvStore store(DisplayEnv{":99", "/old"});
  EXPECT_TRUE(SetLinuxDisplayEnv(search_, store));
  EXPECT_EQ(store.Get(), (DisplayEnv{server_.display(), server_.auth_file()}));
  EXPECT_FALSE(SetLinuxDisplayEnv(search_, store));  // nothing changed
  EXPECT_EQ(UpdateDisplayEnv(search_, store), DisplayEnvResult::Unchanged) << "found, all the same";
}

TEST_F(LiveServer, ServerOfAnotherUserIsIgnored) {
  // The same server line, but its process belongs to someone else.
  TempDir proc;
  std::filesystem::create_directory(proc.path() / std::to_string(server_.pid()));
  ASSERT_EQ(::chown((proc.path() / std::to_string(server_.pid())).c_str(), kOtherUser, kOtherUser), 0);
  search_.processes.proc_root = proc.path();
  EXPECT_TRUE(getDisplaysIDsAndXAuths(1, search_.processes).displays.empty());

  DisplayEnvStore store(DisplayEnv{":99", "/old"});
  EXPECT_FALSE(SetLinuxDisplayEnv(search_, store));
  EXPECT_EQ(UpdateDisplayEnv(search_, store), DisplayEnvResult::NotFound);
  EXPECT_EQ(store.Get(), (DisplayEnv{":99", "/old"}));
  EXPECT_EQ(GetDisplayEnv(search_).error(), "Unable to find any display or xauthority");
}

// A server of a user other than root names a path of that user's choosing: its authority file is
// read only with the owner's rights. One only root can read is left out, so that nothing reads it
// for the owner; one the owner can read is used through a copy of the agent's own, and the display
// found carries its owner and the path its server named.
TEST_F(LiveServer, AuthorityFileOfAUsersServerIsReadWithTheOwnersRights) {
  ASSERT_NO_FATAL_FAILURE(ServerOfOtherUser());
  ASSERT_EQ(::chmod(server_.auth_file().c_str(), 0600), 0);
  const DisplayTable rootOnly = getDisplaysIDsAndXAuths(1, search_.processes);
  EXPECT_TRUE(rootOnly.displays.empty());
  EXPECT_TRUE(rootOnly.auth_files.empty());
  EXPECT_EQ(GetDisplayEnv(search_).error(), "Unable to find any display or xauthority");

  ASSERT_EQ(::chown(server_.auth_file().c_str(), kOtherUser, kOtherUser), 0);
  std::filesystem::permissions(std::filesystem::path(server_.auth_file()).parent_path(),
                               std::filesystem::perms::others_exec, std::filesystem::perm_options::add);
  const auto found = GetDisplayEnv(search_);
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_EQ(*found, (DisplayEnv{server_.display(), found->xauthority, kOtherUser, kOtherUser, server_.auth_file()}));
  EXPECT_NE(found->xauthority, server_.auth_file()) << "the agent reads its own copy";
}

// The owner of a user's server may swap the path it named for a link to a file only root can read
// once the display is found. The agent and its X children go on with the cookie read with the
// owner's rights when the display was found, from a file of the agent's own, and never send the
// root-only file's cookie to the owner's server.
TEST_F(LiveServer, AuthorityOfAUsersServerIsNotReadByRootAfterTheOwnerSwapsIt) {
  ASSERT_NO_FATAL_FAILURE(ServerOfOtherUser());
  const std::filesystem::path named = server_.auth_file();
  ASSERT_EQ(::chown(named.c_str(), kOtherUser, kOtherUser), 0);
  std::filesystem::permissions(named.parent_path(), std::filesystem::perms::others_exec,
                               std::filesystem::perm_options::add);
  const auto cookie = xauth::ReadXauthCookie(named, server_.display());
  ASSERT_TRUE(cookie.has_value());

  DisplayEnvStore store(DisplayEnv{":99", "/old"});
  ASSERT_EQ(UpdateDisplayEnv(search_, store), DisplayEnvResult::Changed);
  const DisplayEnv found = store.Get();
  EXPECT_EQ(found.display, server_.display());
  EXPECT_EQ(found.ServerAuthority(), named.string());
  EXPECT_EQ(found.owner_uid, kOtherUser);

  // Root's file, with a cookie the owner must never get from the agent.
  TempDir rootOnly;
  const auto secret = rootOnly.path() / "Xauthority";
  const xauth::XauthCookie rootsCookie{"MIT-MAGIC-COOKIE-1", std::string(16, '\x5a')};
  std::ofstream(secret) << xauth::XauthRecordForAnyHost(server_.number(), rootsCookie);
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  std::filesystem::rename(named, named.string() + ".kept");
  std::filesystem::create_symlink(secret, named);

  const auto used = xauth::ReadXauthCookie(found.xauthority, found.display);
  ASSERT_TRUE(used.has_value()) << found.xauthority;
  EXPECT_EQ(used->data, cookie->data) << "the agent's X connections send the cookie of " << found.xauthority;
  struct stat st {};
  ASSERT_EQ(::lstat(found.xauthority.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::lstat(std::filesystem::path(found.xauthority).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // Found again: the same file; another display found in its place: the copy goes.
  EXPECT_EQ(UpdateDisplayEnv(search_, store), DisplayEnvResult::NotFound) << "the swapped path is not read";
  std::filesystem::remove(named);
  std::filesystem::rename(named.string() + ".kept", named);
  EXPECT_EQ(UpdateDisplayEnv(search_, store), DisplayEnvResult::Unchanged);
  EXPECT_EQ(store.Get(), found);
  search_.processes.proc_root = "/proc";
  search_.processes.accepted_owners = [] { return std::set<uid_t>{0}; };
  ASSERT_EQ(UpdateDisplayEnv(search_, store), DisplayEnvResult::Changed);
  EXPECT_EQ(store.Get(), (DisplayEnv{server_.display(), named.string()})) << "a root server's file is read as before";
  EXPECT_FALSE(std::filesystem::exists(found.xauthority));
}

// Processes of the seat0 user whose command lines read like X servers naming the authority file
// of root's server take nothing from root's server: its display is found, with root's file read
// as root, whether root's server line names its display or the search finds it by trying the
// file. A file the user cannot read leaves out the lines of the user's that name it, even one
// naming root's display; one the user may read leaves the user's line its own display.
TEST_F(LiveServer, LookAlikeLinesOfTheSeatUserLeaveRootsServerFound) {
  auto& bus = testing::ProcessBus();
  ASSERT_TRUE(bus.SystemBusIsPrivate()) << "refusing to run against a real system bus";
  bus.ActivateUser(kOtherUser, "alice");
  search_.processes.accepted_owners = DefaultAcceptedOwners;
  ASSERT_TRUE(DefaultAcceptedOwners().contains(kOtherUser));
  search_.scan_first = server_.number();
  search_.scan_count = 1;
  const std::string auth = server_.auth_file();
  const std::string ownDisplay = ":" + std::to_string(UnusedDisplayNumber());

  enum class Lines { ProcessList, RootsFirst, RootsWithoutDisplay };
  struct Case {
    const char* name;
    bool userMayRead;
    Lines lines;
    std::vector<std::string> lookAlikeDisplays;
  };
  const Case cases[] = {
      {"root-only file, the process list", false, Lines::ProcessList, {ownDisplay, server_.display()}},
      {"root-only file, root's line first", false, Lines::RootsFirst, {ownDisplay, server_.display()}},
      {"root-only file, display found by trying the file", false, Lines::RootsWithoutDisplay,
       {ownDisplay, server_.display()}},
      {"file the user may read, the process list", true, Lines::ProcessList, {ownDisplay}},
      {"file the user may read, display found by trying the file", true, Lines::RootsWithoutDisplay, {ownDisplay}},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(::chmod(auth.c_str(), c.userMayRead ? 0644 : 0600), 0);
    std::filesystem::permissions(std::filesystem::path(auth).parent_path(), std::filesystem::perms::others_exec,
                                 c.userMayRead ? std::filesystem::perm_options::add
                                               : std::filesystem::perm_options::remove);
    std::vector<std::unique_ptr<LookAlikeServer>> lookAlikes;
    std::string lookAlikeLines;
    for (const auto& display : c.lookAlikeDisplays) {
      const auto& process = lookAlikes.emplace_back(
          std::make_unique<LookAlikeServer>(kOtherUser, std::vector<std::string>{display, "-auth", auth}));
      const std::string line = process->WaitForCommandLine(kOtherUser);
      ASSERT_FALSE(line.empty()) << c.name << ": a look-alike did not come up";
      lookAlikeLines += std::to_string(process->pid()) + " " + line + "\n";
    }
    const std::string server = std::to_string(server_.pid()) + " /usr/lib/xorg/Xorg ";
    switch (c.lines) {
      case Lines::ProcessList:
        search_.processes.ps_argv = {"/bin/ps", "--ppid", std::to_string(getpid()), "-o", "pid=,args="};
        break;
      case Lines::RootsFirst:
        UseProcessLines(server + server_.display() + " -auth " + auth + "\n" + lookAlikeLines);
        break;
      case Lines::RootsWithoutDisplay:
        UseProcessLines(server + "vt7 -displayfd 3 -auth " + auth + " -nolisten tcp\n" + lookAlikeLines);
        break;
    }
    const DisplayTable table = getDisplaysIDsAndXAuths(2, search_.processes);
    EXPECT_EQ(table.displays.contains(ownDisplay), c.userMayRead) << c.name << ": the look-alike's own display";
    const auto found = GetDisplayEnv(search_);
    EXPECT_TRUE(found.has_value()) << c.name << ": " << found.error();
    if (!found) continue;
    EXPECT_EQ(*found, (DisplayEnv{server_.display(), auth})) << c.name << ": root's server, its file read as root";
    RemoveAuthorityCopy(*found);
  }
}

// The folder in which this process keeps its copies of users' display cookies.
std::filesystem::path CopyFolderOfThisProcess() {
  const auto copy = AgentsAuthority(DisplayEnv{":0", "/nonexistent/authority", kOtherUser, kOtherUser});
  if (!copy || copy->server_xauthority.empty()) return {};
  RemoveAuthorityCopy(*copy);
  return std::filesystem::path(copy->xauthority).parent_path();
}

std::set<std::filesystem::path> FilesIn(const std::filesystem::path& folder) {
  std::set<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) files.insert(entry.path());
  return files;
}

// Every candidate of a user's server gets a copy of its cookie before the probe tries it; one
// that the probe does not find live keeps no copy, else each pass of the search would leave some.
TEST_F(LiveServer, CopiesForCandidatesNotFoundLiveAreRemoved) {
  ASSERT_NO_FATAL_FAILURE(ServerOfOtherUser());
  TempDir other;
  std::filesystem::permissions(other.path(), std::filesystem::perms::others_exec, std::filesystem::perm_options::add);
  const auto wrong = other.path() / "xauth";
  std::ofstream(wrong) << xauth::XauthRecordForAnyHost(server_.number(),
                                                       xauth::XauthCookie{"MIT-MAGIC-COOKIE-1", std::string(16, 'w')});
  ASSERT_EQ(::chown(wrong.c_str(), kOtherUser, kOtherUser), 0);
  // Named with the server's display, then tried with it: two candidates, neither live.
  UseProcessLines(std::to_string(server_.pid()) + " /usr/lib/xorg/Xorg " + server_.display() + " -auth " +
                  wrong.string() + "\n");
  search_.scan_first = server_.number();
  search_.scan_count = 1;
  const auto folder = CopyFolderOfThisProcess();
  ASSERT_FALSE(folder.empty());
  const auto before = FilesIn(folder);
  EXPECT_EQ(GetDisplayEnv(search_).error(), "Unable to find any display or xauthority");
  EXPECT_EQ(FilesIn(folder), before);
}

TEST_F(LiveServer, DisplaySocketOfAnotherUserIsIgnored) {
  TempDir sockets;
  const auto path = sockets.path() / ("X" + std::to_string(server_.number()));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  search_.x_socket_dir = sockets.path();
  EXPECT_TRUE(GetDisplayEnv(search_).has_value());
  ASSERT_EQ(::chown(path.c_str(), kOtherUser, kOtherUser), 0);
  EXPECT_FALSE(GetDisplayEnv(search_).has_value());
}

TEST_F(LiveServer, ScanFindsTheDisplayForAnAuthorityFile) {
  // A display manager's server that names no display, only its descriptor.
  UseProcessLines(std::to_string(server_.pid()) + " /usr/lib/xorg/Xorg vt7 -displayfd 3 -auth " +
                  server_.auth_file() + " -nolisten tcp\n");
  search_.scan_first = server_.number() - 3;  // three displays that do not answer first
  search_.scan_count = 15;
  auto found = GetDisplayEnv(search_);
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_EQ(found->display, server_.display());
  EXPECT_EQ(found->xauthority, server_.auth_file());
}

TEST_F(LiveServer, ServersNotNamedXorgAreFoundThroughTheirAuthorityArgument) {
  UseProcessLines(std::to_string(server_.pid()) + " /usr/bin/Xvfb " + server_.display() + " -auth " +
                  server_.auth_file() + "\n");
  auto found = GetDisplayEnv(search_);
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_EQ(found->display, server_.display());
}

TEST_F(LiveServer, WrongAuthorityFileFindsNothing) {
  TempDir other;
  const std::string wrong = (other.path() / "xauth").string();
  std::ofstream(wrong) << "";
  UseProcessLines(std::to_string(server_.pid()) + " /usr/lib/xorg/Xorg " + server_.display() + " -auth " + wrong +
                  "\n");
  search_.scan_first = server_.number() - 1;
  search_.scan_count = 3;
  EXPECT_EQ(GetDisplayEnv(search_).error(), "Unable to find any display or xauthority");
}

TEST_F(LiveServer, EmptyOrFailingProcessListGivesNothing) {
  for (auto argv : {std::vector<std::string>{"/bin/true"}, {"/bin/false"}, {"/nonexistent/ps"}}) {
    search_.processes.ps_argv = argv;
    const DisplayTable t = getDisplaysIDsAndXAuths(1, search_.processes);
    EXPECT_TRUE(t.displays.empty());
    EXPECT_TRUE(t.auth_files.empty());
  }
}

}  // namespace
}  // namespace rc::commonutils::display
