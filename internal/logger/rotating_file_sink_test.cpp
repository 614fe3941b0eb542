#include "internal/logger/rotating_file_sink.hpp"

#include <gtest/gtest.h>
#include <spdlog/logger.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "testing/temp_dir.hpp"

namespace rc::logger {
namespace {

namespace fs = std::filesystem;

TEST(RotatingFileSink, KeepsTenNewestBackups) {
  testing::TempDir dir;
  auto sink = std::make_shared<RotatingFileSink>(100, 10);
  sink->SetFile((dir.path() / "sub" / "ktq.log").string());
  spdlog::logger log("t", sink);
  log.set_pattern("%v");
  // Every line of 60 bytes forces a rotation of the previous one.
  for (int i = 0; i < 13; ++i) log.info(std::string(59, static_cast<char>('a' + i)));
  std::vector<fs::path> backups;
  for (auto& e : fs::directory_iterator(dir.path() / "sub"))
    if (e.path().filename() != "ktq.log") backups.push_back(e.path());
  std::sort(backups.begin(), backups.end());
  ASSERT_EQ(backups.size(), 10u);
  // The two oldest (a, b) are gone; the backups hold c..l; the live file holds m.
  std::ifstream first(backups.front());
  std::string line;
  std::getline(first, line);
  EXPECT_EQ(line[0], 'c');
  std::ifstream live(dir.path() / "sub" / "ktq.log");
  std::getline(live, line);
  EXPECT_EQ(line[0], 'm');
}

// A log directory the process may not rename in, while the log file itself stays writable: the
// rotation cannot move the file away, so the lines must go on into it.
TEST(RotatingFileSink, FailedRenameKeepsAppendingAndSaysSoOnce) {
  testing::TempDir dir;
  const fs::path logs = dir.path() / "logs";
  fs::create_directory(logs);
  ::chmod(dir.path().c_str(), 0755);
  ::chmod(logs.c_str(), 0755);
  const fs::path file = logs / "ktq.log";
  std::ofstream(file) << "kept line\n";
  constexpr uid_t kNobody = 65534;
  ASSERT_EQ(::chown(file.c_str(), kNobody, kNobody), 0);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Not root any more: the directory is not ours to change.
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(3);
    auto sink = std::make_shared<RotatingFileSink>(100, 10);
    sink->SetFile(file.string());
    spdlog::logger log("t", sink);
    log.set_pattern("%v");
    for (int i = 0; i < 6; ++i) log.info(std::string(59, static_cast<char>('a' + i)));
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], "kept line");
  EXPECT_EQ(lines[1], std::string(59, 'a'));
  EXPECT_NE(lines[2].find("log rotation failed"), std::string::npos) << lines[2];
  for (int i = 1; i < 6; ++i) EXPECT_EQ(lines[2 + i], std::string(59, static_cast<char>('a' + i)));
  int entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(logs)) ++entries;
  EXPECT_EQ(entries, 1) << "no backup was made";
}

}  // namespace
}  // namespace rc::logger
