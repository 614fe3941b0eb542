// Desktop tools started at a viewer's request: how many run at once, and what becomes of those
// still running when the launcher goes. Root's login session, on the private system bus, is the
// active one on the display served, so that an agent run as root starts the tools as that session's
// user; the fake tool lies in a folder first on the search path.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "internal/commonutils/display/display_env.hpp"
#include "remotecontrol/desktop/quick_launch.hpp"
#include "testing/fake_program.hpp"
#include "testing/process_bus_environment.hpp"
#include "testing/temp_dir.hpp"
#include "testing/wait.hpp"

namespace rc::desktop {
namespace {

namespace fs = std::filesystem;
using testing::WaitUntil;

// The tools' folder goes first on the search path before the first test, while no thread reads the
// environment as it changes.
class ToolsFolder : public ::testing::Environment {
 public:
  static const fs::path& Path() { return folder_->path(); }
  void SetUp() override {
    folder_ = std::make_unique<testing::TempDir>();
    ::setenv("PATH", (folder_->path().string() + ":/usr/bin:/bin").c_str(), 1);
  }
  void TearDown() override { folder_.reset(); }

 private:
  static inline std::unique_ptr<testing::TempDir> folder_;
};
const auto* const kToolsFolder = ::testing::AddGlobalTestEnvironment(new ToolsFolder);

TEST(QuickLauncher, LimitsHowManyRunAndLeavesRunningToolsAlone) {
  // A display no X server serves, with root's session on it.
  commonutils::display::ProcessDisplayEnv().Set({":58", "/tmp/desktop-user.xauth"});
  testing::ActivateLocalUser(0, "root", ":58");
  const fs::path bin = ToolsFolder::Path();
  testing::WriteProgram(bin / "rc-waiter",
                        "d=$(dirname \"$0\")\necho $$ >> \"$d/waiter.pids\"\n"
                        "i=0; while [ ! -e \"$d/waiter.end\" ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done");
  std::mutex mu;
  std::vector<std::string> failures;
  auto failed = [&] {
    std::lock_guard lock(mu);
    return failures;
  };
  auto pids = [&] {
    std::istringstream in(testing::ReadAll(bin / "waiter.pids"));
    std::vector<int> out;
    for (int p; in >> p;) out.push_back(p);
    return out;
  };
  {
    QuickLauncher launcher(
        [&](const std::string& program, const std::string& error) {
          std::lock_guard lock(mu);
          failures.push_back(program + ": " + error);
        },
        2);
    launcher.Launch("rc-waiter");
    launcher.Launch("rc-waiter");
    launcher.Launch("rc-waiter");
    EXPECT_EQ(failed(), std::vector<std::string>{"rc-waiter: too many programs started and still running"});
    EXPECT_EQ(launcher.Running(), 2u);
    ASSERT_TRUE(WaitUntil([&] { return pids().size() == 2; }));
    std::ofstream(bin / "waiter.end") << "";
    EXPECT_TRUE(WaitUntil([&] { return launcher.Running() == 0; }));
    EXPECT_EQ(failed().size(), 1u) << "tools that end well are no failure";
    fs::remove(bin / "waiter.end");
    launcher.Launch("rc-waiter");
    ASSERT_TRUE(WaitUntil([&] { return pids().size() == 3; }));
    EXPECT_EQ(launcher.Running(), 1u);
  }
  // The launcher is gone; its tool still runs and is the desktop user's.
  const int last = pids().back();
  EXPECT_EQ(::waitpid(last, nullptr, WNOHANG), 0) << "still running";
  std::ofstream(bin / "waiter.end") << "";
  int status = 0;
  ASSERT_EQ(::waitpid(last, &status, 0), last);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "it ended by itself";
}

}  // namespace
}  // namespace rc::desktop
