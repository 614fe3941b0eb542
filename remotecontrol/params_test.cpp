/*
 * These tests pin SetPath's output for each session type. The UI-mode test compares the whole
 * "normal" layout, checks that "ras" ignores the application directory, checks that "distara"
 * leaves the approval and service fields empty, and checks that unknown or differently cased types
 * take the default. The headless test checks that only "vqm" fills anything.
 */
#include "remotecontrol/params.hpp"

#include <gtest/gtest.h>

namespace rc::agent {
namespace {

TEST(SetPath, UiModeColumns) {
  const PathLayout normal = SetPath("normal", "/home/u", true);
  // Aggregate initialization follows PathLayout's member order, so reordering the struct changes
  // which string each value here is compared with.
  EXPECT_EQ(normal, (PathLayout{"/home/u/.quvotandor/QuvoTandor/bin/Settings.json",
                                "/home/u/.quvotandor/QuvoTandor/Logs",
                                "/home/u/.quvotandor",
                                "/home/u/.quvotandor/QuvoTandor/bin/main",
                                "/home/u/.quvotandor/QuvoTandor/bin/panelcheck",
                                "/home/u/.quvotandor/version",
                                "/tmp/QuvoTandor/myfifo",
                                "/tmp/QuvoTandor/Status",
                                "/home/u/.quvotandor/QuvoTandor/bin/tandor.conf",
                                "/home/u/.quvotandor/QuvoTandor/Service/runasservice.sh"}));
  // An empty application directory is concatenated as is, which leaves a path starting at the
  // root.
  EXPECT_EQ(SetPath("normal", "", true).settingsFile, "/.quvotandor/QuvoTandor/bin/Settings.json");

  // "/ignored" proves that the "ras" paths do not depend on the application directory argument.
  const PathLayout ras = SetPath("ras", "/ignored", true);
  EXPECT_EQ(ras.uiProgram, "/usr/local/.quvotandor/QuvoTandor/bin/QuvoTandor");
  EXPECT_EQ(ras.approvalConfig, "/usr/local/.quvotandor/QuvoTandor/bin/tandor.conf");
  EXPECT_EQ(ras.agentToUiPipe, "/usr/local/.quvotandor/temp/Status");

  const PathLayout distara = SetPath("distara", "", true);
  EXPECT_EQ(distara.settingsFile, "/etc/Distara/Settings.json");
  EXPECT_EQ(distara.processLogDir, "/var/log/Distara");
  EXPECT_EQ(distara.auditLogDir, "/var/log");
  // An empty string here means "distara" has no approval config or service script.
  EXPECT_EQ(distara.approvalConfig, "");
  EXPECT_EQ(distara.runAsServiceScript, "");

  // A type with different case, an unrelated name and the empty string all reach the final branch.
  for (const char* other : {"Normal", "ttyd", ""}) {
    const PathLayout p = SetPath(other, "/home/u", true);
    EXPECT_EQ(p.settingsFile, "/etc/QuvoTandor/Settings.json") << other;
    EXPECT_EQ(p.uiToAgentPipe, "/usr/local/QuvoTandor/temp/myfifo") << other;
    EXPECT_EQ(p.approvalConfig, "") << other;
    EXPECT_EQ(p.runAsServiceScript, "") << other;
  }
}

TEST(SetPath, HeadlessModeOnlyForVqm) {
  const PathLayout vqm = SetPath("vqm", "/opt/app", false);
  PathLayout want;
  want.settingsFile = "/opt/app/data/ktqsettings.json";
  want.processLogDir = "/opt/app/logs";
  want.auditLogDir = "/opt/app/logs";
  want.displayProbe = "/opt/app/bin/panelcheck";
  EXPECT_EQ(vqm, want);
  // A non-vqm type without the UI must equal a default-constructed layout.
  EXPECT_EQ(SetPath("normal", "/opt/app", false), PathLayout{});
}

}  // namespace
}  // namespace rc::agent
