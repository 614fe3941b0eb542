/*
 * Tests of the agent's option parser: defaults with no arguments, the "-name value" and
 * "-name=value" forms, where parsing stops, help with exit status 0 and the usage on standard
 * output, errors with exit status 2 and the message then the usage on standard error, and the
 * spellings that select UI mode and the ARM OS type.
 */
#include "remotecontrol/options.hpp"

#include <gtest/gtest.h>

namespace rc::agent {
namespace {

TEST(ParseArgs, DefaultsAndValueForms) {
  auto r = ParseArgs({});
  EXPECT_EQ(r.exitStatus, -1);
  EXPECT_EQ(r.options.productType, "true");
  EXPECT_EQ(r.options.isRolechange, "0");
  EXPECT_EQ(r.options.email, "Guest");
  EXPECT_EQ(r.options.version, "64");
  EXPECT_EQ(r.options.sessionType, "normal");
  EXPECT_EQ(r.options.applicationPath, "");
  EXPECT_FALSE(r.options.isReboot);

  // The value of "-applicationPath=/x=y" is cut at the first '=' only, so it keeps "/x=y";
  // "-version" takes "-arm" as its value rather than reading it as an option.
  r = ParseArgs({"-email", "a@b", "--sessionType=vqm", "-applicationPath=/x=y", "-isReboot", "-version", "-arm"});
  EXPECT_EQ(r.exitStatus, -1);
  EXPECT_EQ(r.options.email, "a@b");
  EXPECT_EQ(r.options.sessionType, "vqm");
  EXPECT_EQ(r.options.applicationPath, "/x=y");
  EXPECT_TRUE(r.options.isReboot);
  EXPECT_EQ(r.options.version, "-arm") << "a text option takes the next argument whatever it is";

  // A bare boolean takes no separate value: "false" ends the options and -email is never read.
  r = ParseArgs({"-isReboot", "false", "-email", "x"});
  EXPECT_TRUE(r.options.isReboot);
  EXPECT_EQ(r.options.email, "Guest");
  // "-isReboot=false" is the way to give a bare boolean false, and "--" ends the options, so
  // -email stays at its default.
  r = ParseArgs({"-isReboot=false", "--", "-email", "x"});
  EXPECT_FALSE(r.options.isReboot);
  EXPECT_EQ(r.options.email, "Guest");
}

TEST(ParseArgs, HelpAndErrors) {
  // "--h" shows that help accepts two dashes as well as one.
  for (const char* h : {"-h", "-help", "--h"}) {
    auto r = ParseArgs({h});
    EXPECT_EQ(r.exitStatus, 0) << h;
    EXPECT_NE(r.out.find("  -productType string\n    \tOpen As (default \"true\")\n"), std::string::npos);
    EXPECT_NE(r.out.find("  -isReboot\n    \tchecking is session is reboot or not\n"), std::string::npos);
  }
  const std::pair<std::vector<std::string>, std::string> bad[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"-isReboot=maybe"}, "invalid boolean value \"maybe\" for -isReboot: parse error"},
      {{"-email"}, "flag needs an argument: -email"},
      {{"---email", "x"}, "bad flag syntax: ---email"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& [args, message] : bad) {
    auto r = ParseArgs(args);
    EXPECT_EQ(r.exitStatus, 2) << message;
    // Each error text must be followed directly by a newline and the usage.
    EXPECT_TRUE(r.err.starts_with(message + "\nUsage of ")) << r.err;
  }
}

TEST(Modes, UiModeAndOsType) {
  for (const char* yes : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(IsUiMode(yes)) << yes;
  // Matching is exact: a trailing space, "yes" or mixed case like "tRUE" are not true.
  for (const char* no : {"", "0", "false", "true ", "yes", "tRUE"}) EXPECT_FALSE(IsUiMode(no)) << no;
  EXPECT_EQ(OsType("arm64"), "linux-arm");
  EXPECT_EQ(OsType("arm"), "linux-arm");
  // Only the exact versions "arm" and "arm64" map to "linux-arm"; "aarch64" and upper-case "ARM"
  // do not.
  EXPECT_EQ(OsType("aarch64"), "linux");
  EXPECT_EQ(OsType("ARM"), "linux");
  EXPECT_EQ(OsType("64"), "linux");
}

}  // namespace
}  // namespace rc::agent
