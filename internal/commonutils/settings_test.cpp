/*
 * Tests loading and writing of the settings file, WriteFileAtomic and VersionChecker, each in a
 * fresh temporary directory. The cases pin case-insensitive key matching and the errors for
 * missing, malformed, non-object, empty and directory inputs. They also check that one wrong field
 * type still lets the other fields load, the exact compact output and 0600 mode, that a failed
 * write keeps the old target, and how the version line is parsed.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "internal/commonutils/commonutilities.hpp"
#include "internal/commonutils/files/file_writer.hpp"
#include "testing/fake_program.hpp"
#include "testing/temp_dir.hpp"

namespace rc::commonutils {

using files::WriteFileAtomic;

namespace {

namespace fs = std::filesystem;

void Write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Sets all fifteen fields. "Extra" holds an array that has no Field and must be ignored.
const char* kExact =
    R"({"Key":"k1","ClientID":"c1","PrimaryGateway":"gw1","SecondaryGateway":"gw2","Port":443,"IsSSL":true,)"
    R"("WebsocketUrl":"wss://gw1:443/w_socket","WebServerName":"web","AuthKey":"a1","Group":"g","M1":"m1",)"
    R"("M2":"m2","M3":"m3","DownloadServer":"ds","AuthType":"t","Extra":[1,2]})";

TEST(LoadSettings, KeysMatchWithoutRegardToCase) {
  testing::TempDir dir;
  Commonutilities cu;
  Write(dir.path() / "exact.json", kExact);
  // Every value here is already lower case, so lowering all letters changes only the keys.
  std::string lower = kExact;
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  Write(dir.path() / "lower.json", lower);
  auto [exact, err1] = cu.LoadSettings((dir.path() / "exact.json").string());
  auto [low, err2] = cu.LoadSettings((dir.path() / "lower.json").string());
  EXPECT_EQ(err1, "");
  EXPECT_EQ(err2, "");
  EXPECT_EQ(exact.Key, "k1");
  EXPECT_EQ(exact.Port, 443);
  EXPECT_TRUE(exact.IsSSL);
  EXPECT_EQ(exact.WebSocketUrlStr, "wss://gw1:443/w_socket");
  EXPECT_EQ(low.ClientID, "c1");
  EXPECT_EQ(low.Port, 443);
  EXPECT_EQ(low.AuthType, "t");
}

TEST(LoadSettings, BadFilesGiveErrors) {
  testing::TempDir dir;
  Commonutilities cu;
  struct Case {
    std::string name, content;
    bool create;
  };
  // All four fail before decoding: stat fails, the JSON is malformed, the JSON is not an object,
  // or empty text does not parse. That is why the record stays default.
  const Case cases[] = {
      {"missing", "", false},
      {"malformed", "{\"Key\":", true},
      {"array", "[1,2]", true},
      {"empty", "", true},
  };
  for (const auto& c : cases) {
    if (c.create) Write(dir.path() / c.name, c.content);
    auto [s, err] = cu.LoadSettings((dir.path() / c.name).string());
    EXPECT_NE(err, "") << c.name;
    EXPECT_EQ(s, SettingsJson{}) << c.name;
  }
  // A directory passes stat but fails the regular-file check.
  EXPECT_NE(cu.LoadSettings(dir.path().string()).second, "") << "a directory";

  // A wrongly typed field is an error, but the other fields are still read.
  Write(dir.path() / "typed.json", R"({"Port":"443","Key":"k","IsSSL":"yes","ClientID":null,"Group":"g"})");
  auto [s, err] = cu.LoadSettings((dir.path() / "typed.json").string());
  EXPECT_NE(err, "");
  EXPECT_EQ(s.Key, "k");
  EXPECT_EQ(s.Group, "g");
  EXPECT_EQ(s.Port, 0);
}

TEST(CreateSettingsJSON, WritesTheWholeRecordOwnerOnly) {
  testing::TempDir dir;
  Commonutilities cu;
  const fs::path path = dir.path() / "Settings.json";
  Write(path, kExact);
  ::chmod(path.c_str(), 0644);
  cu.CreateSettingsJSON(path.string(), "key<&>", "443", "gw1", "gw2", "cid", "web", "auth", "grp", "type");
  EXPECT_EQ(testing::ReadAll(path),
            R"({"Key":"key\u003c\u0026\u003e","ClientID":"cid","PrimaryGateway":"gw1","SecondaryGateway":"gw2",)"
            R"("Port":443,"IsSSL":true,"WebsocketUrl":"wss://gw1:443/w_socket","WebServerName":"web",)"
            R"("AuthKey":"auth","Group":"grp","M1":"","M2":"","M3":"","DownloadServer":"","AuthType":"type"})");
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // An unparsable port is stored as 0, while the URL keeps the text exactly as given.
  cu.CreateSettingsJSON(path.string(), "k", "44x3", "gw1", "", "", "", "", "", "");
  auto [s, err] = cu.LoadSettings(path.string());
  EXPECT_EQ(err, "");
  EXPECT_EQ(s.Port, 0);
  EXPECT_EQ(s.WebSocketUrlStr, "wss://gw1:44x3/w_socket");
}

TEST(CreateSettingsJSON, FailedWriteKeepsTheOldFile) {
  testing::TempDir dir;
  Commonutilities cu;
  // The target is a directory: nothing can replace it, and nothing is deleted.
  fs::create_directory(dir.path() / "Settings.json");
  cu.CreateSettingsJSON((dir.path() / "Settings.json").string(), "k", "1", "g", "", "", "", "", "", "");
  EXPECT_TRUE(fs::is_directory(dir.path() / "Settings.json"));
  // A missing parent directory makes the atomic write return an error.
  EXPECT_NE(WriteFileAtomic((dir.path() / "nodir" / "x").string(), "data"), "");
}

// The link is replaced by a regular file, so the file it pointed to is never written.
TEST(WriteFileAtomic, ReplacesASymlinkInsteadOfWritingThroughIt) {
  testing::TempDir dir;
  Write(dir.path() / "victim", "precious");
  fs::create_symlink(dir.path() / "victim", dir.path() / "link");
  EXPECT_EQ(WriteFileAtomic((dir.path() / "link").string(), "new"), "");
  EXPECT_EQ(testing::ReadAll(dir.path() / "victim"), "precious");
  EXPECT_FALSE(fs::is_symlink(dir.path() / "link"));
  EXPECT_EQ(testing::ReadAll(dir.path() / "link"), "new");
}

TEST(VersionChecker, FindsTheVersionLine) {
  testing::TempDir dir;
  Commonutilities cu;
  struct Case {
    std::string content, version, error;
  };
  const Case cases[] = {
      {"NAME=x\nAGENT_VERSION=3.1\n", "3.1", ""},
      {"AGENT_VERSION=2.0\r\nAGENT_VERSION=9\r\n", "2.0", ""},
      {"AGENT_VERSION= 4.0=extra", " 4.0", ""},
      {"OTHER=1\n", "1.0.0.0", "File Not Found"},
      {"AGENT_VERSION 5\n", "1.0.0.0", "version line without \"=\""},
      {std::string(70000, 'x') + "\nAGENT_VERSION=1\n", "1.0.0.0", "version file line too long"},
  };
  for (const auto& c : cases) {
    Write(dir.path() / "version", c.content);
    auto [v, err] = cu.VersionChecker((dir.path() / "version").string());
    EXPECT_EQ(v, c.version) << c.content.substr(0, 40);
    EXPECT_EQ(err, c.error) << c.content.substr(0, 40);
  }
  // For an unreadable file, the error carries the system's reason.
  auto [v, err] = cu.VersionChecker((dir.path() / "missing").string());
  EXPECT_EQ(v, "1.0.0.0");
  EXPECT_NE(err.find("No such file"), std::string::npos);
}

}  // namespace
}  // namespace rc::commonutils
