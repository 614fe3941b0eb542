/*
 * Tests system details, the user agent, quick-launch probing, URL decoding and IsFileExists. Shell
 * scripts are written into a temporary directory and set in Tools, so no real system program runs.
 * FakeSystem provides a Debian-like lsb_release, a dpkg and an arch printing x86_64, and each test
 * swaps one script to reach a branch.
 */
#include <gtest/gtest.h>

#include "internal/commonutils/commonutilities.hpp"
#include "testing/fake_program.hpp"
#include "testing/temp_dir.hpp"

namespace rc::commonutils {
namespace {

using testing::WriteProgram;

struct FakeSystem {
  FakeSystem() {
    cu.Tools.dpkg = WriteProgram(dir.path() / "dpkg", "exit 0").string();
    cu.Tools.lsb_release = WriteProgram(dir.path() / "lsb_release",
                                        "case $1 in -is) echo Debian;; -ds) echo 'Debian GNU/Linux 12';;"
                                        " -rs) echo 12;; esac")
                               .string();
    SetArch("echo x86_64");
  }
  // Rewrites the same file each time, so every call replaces the previous arch.
  void SetArch(const std::string& body) { cu.Tools.arch = WriteProgram(dir.path() / "arch", body).string(); }
  testing::TempDir dir;
  Commonutilities cu;
};

TEST(ReadLSBDetails, ArchitectureLabels) {
  FakeSystem sys;
  // "exit 1" takes the x86_64 fallback; "sleep 3" runs past the limit and gets the 32 label.
  const std::pair<std::string, std::string> cases[] = {
      {"echo x86_64", "64"}, {"echo aarch64", "arm64"}, {"echo armv7l", "arm"},
      {"echo i686", "32"},   {"exit 1", "64"},          {"sleep 3", "32"},
  };
  for (const auto& [arch, label] : cases) {
    sys.SetArch(arch);
    auto d = sys.cu.ReadLSBDetails();
    EXPECT_EQ(d.architecture, label) << arch;
    EXPECT_EQ(d.id, "Debian");
    EXPECT_EQ(d.description, "Debian GNU/Linux 12");
    EXPECT_EQ(d.release, "12");
    EXPECT_TRUE(d.isDebian);
  }
}

TEST(ReadLSBDetails, FailedDistributionQueriesAreEmptyNotAnArchitecture) {
  FakeSystem sys;
  // lsb_release exists but fails, so id and release are empty rather than "Linux".
  sys.cu.Tools.lsb_release = WriteProgram(sys.dir.path() / "lsb_release", "exit 1").string();
  auto d = sys.cu.ReadLSBDetails();
  EXPECT_EQ(d.id, "");
  EXPECT_EQ(d.release, "");
  EXPECT_EQ(d.architecture, "64");
}

TEST(ReadLSBDetails, WithoutLsbRelease) {
  FakeSystem sys;
  sys.cu.Tools.lsb_release = (sys.dir.path() / "missing").string();
  auto d = sys.cu.ReadLSBDetails();
  EXPECT_EQ(d.id, "Linux");
  EXPECT_EQ(d.description, "");
  EXPECT_EQ(d.architecture, "64");
  EXPECT_FALSE(d.isDebian) << "false on this road even where dpkg exists";
}

TEST(GenerateUserAgent, JoinsTheFourPieces) {
  FakeSystem sys;
  EXPECT_EQ(sys.cu.GenerateUserAgent("normal", "1.2.3.4"), "Debian/12 {unknown; 64} LinuxAgent/1.2.3.4 {X11, normal}");
  // Newlines in both arguments vanish from the result.
  EXPECT_EQ(sys.cu.GenerateUserAgent("ras\n", "1\n"), "Debian/12 {unknown; 64} LinuxAgent/1 {X11, ras}");
}

TEST(CheckQuickLaunchOptions, ProbesOnlyOnGnome) {
  testing::TempDir dir;
  Commonutilities cu;
  const auto log = dir.path() / "calls";
  // "timeout" exits 127 for programs that are not installed; two of them are.
  cu.Tools.timeout = WriteProgram(dir.path() / "timeout",
                                  "echo \"$@\" >> " + log.string() +
                                      "\ncase $2 in gnome-terminal) exit 124;; gnome-disks) exit 0;; esac; exit 127")
                         .string();
  // "KDE" holds no "GNOME", so nothing runs and the log file is never created.
  EXPECT_TRUE(cu.CheckQuickLaunchOptions("KDE").empty());
  EXPECT_FALSE(std::filesystem::exists(log)) << "nothing is run outside GNOME";

  auto found = cu.CheckQuickLaunchOptions("ubuntu:GNOME");
  EXPECT_EQ(found, (std::vector<std::string>{"Terminal", "SystemDisk"}));
  const std::string calls = testing::ReadAll(log);
  EXPECT_NE(calls.find("0.002s gnome-terminal\n"), std::string::npos);
  // Thirteen lines, one per table entry: every program is probed once.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), '\n'), 13);
}

TEST(DecodeURL, PercentEscapes) {
  Commonutilities cu;
  // '+' stays as it is, and hex digits may be either case.
  EXPECT_EQ(cu.DecodeURL("a%20b+c").value(), "a b+c");
  EXPECT_EQ(cu.DecodeURL("%41%4a%4A").value(), "AJJ");
  // Non-hex digits ("%zz", "%g0") and an escape cut short at the end ("%4", "abc%") are errors.
  for (const char* bad : {"%zz", "%4", "abc%", "%g0"}) EXPECT_FALSE(cu.DecodeURL(bad).has_value()) << bad;
}

TEST(IsFileExists, ExistsMissingAndOtherErrors) {
  testing::TempDir dir;
  testing::WriteProgram(dir.path() / "file", "");
  EXPECT_EQ(IsFileExists((dir.path() / "file").string()), std::make_pair(true, std::string()));
  EXPECT_EQ(IsFileExists((dir.path() / "none").string()), std::make_pair(false, std::string()));
  // A path through a regular file fails stat with an error other than "missing", so it reports
  // true with error text.
  auto [exists, err] = IsFileExists((dir.path() / "file" / "child").string());
  EXPECT_TRUE(exists);
  EXPECT_NE(err, "");
}

}  // namespace
}  // namespace rc::commonutils
