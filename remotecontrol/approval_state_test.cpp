#include "remotecontrol/approval_state.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testing/temp_dir.hpp"

namespace rc::agent {
namespace {

namespace fs = std::filesystem;

TEST(SetValues, ModesThatNeverAsk) {
  testing::TempDir dir;
  const std::string conf = (dir.path() / "tandor.conf").string();
  std::ofstream(conf) << ApprovalConfigText("other");
  EXPECT_EQ(setValues(false, "normal", conf, "0", "k"), (ApprovalDecision{true, false}));
  EXPECT_EQ(setValues(true, "ras", conf, "1", "k"), (ApprovalDecision{true, false}));
  EXPECT_TRUE(fs::exists(conf)) << "the approval file is not read outside the normal session type";
}

TEST(SetValues, EarlierApprovalAndRoleChange) {
  testing::TempDir dir;
  const std::string conf = (dir.path() / "tandor.conf").string();
  struct Case {
    std::string file;  // empty: no file
    std::string role;
    ApprovalDecision want;
    bool fileKept;
  };
  const Case cases[] = {
      {"", "1", {true, true}, false},
      {"", "0", {false, false}, false},
      {ApprovalConfigText("k"), "0", {true, false}, true},
      {ApprovalConfigText("k"), "change", {true, false}, true},
      {ApprovalConfigText("other"), "0", {false, false}, false},
      {R"({"key":"k"})", "0", {true, false}, true},
      {"not json", "1", {true, true}, false},
      {R"({"Key":5})", "0", {false, false}, false},
      {"[1]", "0", {false, false}, false},
      {R"({"Other":"k"})", "0", {false, false}, false},
      {R"({"Key":""})", "0", {false, false}, false},
  };
  for (const auto& c : cases) {
    fs::remove(conf);
    if (!c.file.empty()) std::ofstream(conf) << c.file;
    EXPECT_EQ(setValues(true, "normal", conf, c.role, "k"), c.want) << c.file << " / " << c.role;
    EXPECT_EQ(fs::exists(conf), c.fileKept) << c.file;
  }
}

TEST(ApprovalConfigText, EscapesLikeTheOtherFiles) {
  EXPECT_EQ(ApprovalConfigText("a<b"), R"({"Key":"a\u003cb"})");
}

}  // namespace
}  // namespace rc::agent
