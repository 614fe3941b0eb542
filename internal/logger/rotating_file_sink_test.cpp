#include "internal/logger/rotating_file_sink.hpp"

#include <gtest/gtest.h>
#include <spdlog/logger.h>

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

}  // namespace
}  // namespace rc::logger
