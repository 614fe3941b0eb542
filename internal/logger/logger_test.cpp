/*
 * Tests the process log and the audit logger through their public calls. Each process-log test
 * points the log at a fresh temporary directory, writes through Println, PrintError or
 * PrintMonitor, and calls Flush before reading the file back, because lines reach the file through
 * a writer task. Forked children show which writes land before a call returns. A thread stress
 * test checks line integrity, and a size test checks rotation. The audit tests open their own
 * logger with NewLogger and read the file directly.
 */
#include "internal/logger/logger.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "testing/temp_dir.hpp"

namespace rc::logger {
namespace {

namespace fs = std::filesystem;

// Returns the file's lines without their newlines, and an empty vector when the file cannot be
// opened.
std::vector<std::string> ReadLines(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// The local time prefix is 19 characters plus a blank, so `substr(20)` below starts at the tag
// digest or the bracketed values.
const std::regex kStamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");

TEST(Md5Hex, KnownDigests) {
  EXPECT_EQ(Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(CleanPath, ResolvesElements) {
  EXPECT_EQ(CleanPath("/a//b/./c/../d/"), "/a/b/d");
  EXPECT_EQ(CleanPath("a/../../b"), "../b");
  EXPECT_EQ(CleanPath("/.."), "/");
  EXPECT_EQ(CleanPath(""), ".");
}

class ProcessLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The doubled slash and "./" must be resolved away: the assertions read the file at
    // `<dir>/logs/ktq.log`.
    SetLogDir(dir.path().string() + "//logs/./", "ktq.log");
    file = dir.path() / "logs" / "ktq.log";
  }
  // Flush must succeed first, or lines still queued for the writer task would be missing from the
  // read.
  std::vector<std::string> Lines() {
    EXPECT_TRUE(Flush());
    return ReadLines(file);
  }
  testing::TempDir dir;
  fs::path file;
};

TEST_F(ProcessLogTest, TaggedLinesCarryTheDigestOfTheTag) {
  const std::string tag = "RemoteControlAgent::handleString::";
  Println(tag, std::string(" got "), 3);
  Println(tag);
  Println("", std::string("untagged"));
  Println("Other::op::", 1);
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 4u);
  const std::string digest = Md5Hex(tag);
  for (auto& l : lines) EXPECT_TRUE(std::regex_search(l, kStamp)) << l;
  // The values are joined by single blanks, so " got " followed by 3 reads " got  3", with two
  // blanks.
  EXPECT_EQ(lines[0].substr(20), digest + " [ got  3]");
  EXPECT_EQ(lines[1].substr(20), digest + " []");
  // An empty tag gives no digest and no blank before the bracket.
  EXPECT_EQ(lines[2].substr(20), "[untagged]");
  EXPECT_EQ(lines[3].substr(20), Md5Hex("Other::op::") + " [1]");
  auto st = fs::status(file);
  // The log file is created with mode 0644.
  EXPECT_EQ(st.permissions() & fs::perms::all, fs::perms(0644));
}

TEST_F(ProcessLogTest, BlocksHaveNoDigestAndStayTogether) {
  PrintError(std::string("install failed"), 1);
  PrintMonitor(std::string("stats"));
  auto lines = Lines();
  // The error block is five lines (ruler, start marker, message, end marker, ruler) and the
  // monitor block is two.
  ASSERT_EQ(lines.size(), 7u);
  const std::string ruler(43, '#');
  EXPECT_EQ(lines[0].substr(20), ruler);
  EXPECT_EQ(lines[1].substr(20), "############Error Log Start################");
  EXPECT_EQ(lines[2].substr(20), "[install failed 1]");
  EXPECT_EQ(lines[3].substr(20), "############Error Log End##################");
  EXPECT_EQ(lines[4].substr(20), ruler);
  EXPECT_EQ(lines[5].substr(20), ruler + "Monitoring Stats");
  EXPECT_EQ(lines[6].substr(20), "[stats]");
  for (auto& l : lines) EXPECT_TRUE(std::regex_search(l, kStamp)) << l;
}

// The exit status of a forked child that runs `body`; -1 when it could not be run or did not exit.
template <class Body>
int ExitStatusOfChild(Body body) {
  // Returns 127 if `body` returns instead of ending the child itself.
  const pid_t child = ::fork();
  if (child == 0) {
    body();
    ::_exit(127);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The blocks are on file when the call returns: a process that ends right after (the installer's
// exit with status 1) keeps them. The forked child has no writer task at all, so only a block
// written in the caller's task reaches the file.
TEST_F(ProcessLogTest, BlocksAreWrittenBeforeTheCallReturns) {
  Println("Queued::", std::string("before"));
  ASSERT_TRUE(Flush());
  ASSERT_EQ(ExitStatusOfChild([] {
              PrintError(std::string("install failed"));
              PrintMonitor(std::string("stats"));
              ::_exit(1);
            }),
            1);
  const auto lines = ReadLines(file);
  // One flushed line, five error-block lines and two monitor lines make eight, with the error
  // start marker at index 2.
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[2].substr(20), "############Error Log Start################");
  EXPECT_EQ(lines[3].substr(20), "[install failed]");
  EXPECT_EQ(lines[7].substr(20), "[stats]");
}

// A discarded log takes no line and no block from then on, and has nothing to wait for. The
// forked child has no writer task, so a line counted as queued would hold its flush to the limit.
TEST_F(ProcessLogTest, ADiscardedLogWritesNothingAndHasNothingToFlush) {
  Println("Kept::", std::string("before"));
  ASSERT_TRUE(Flush());
  EXPECT_EQ(ExitStatusOfChild([] {
              DiscardProcessLog();
              Println("Dropped::", std::string("after"));
              PrintError(std::string("dropped block"));
              ::_exit(Flush() ? 0 : 1);
            }),
            0)
      << "the child's flush waited for a discarded line";
  const auto lines = ReadLines(file);
  ASSERT_EQ(lines.size(), 1u);
  // Only the parent's line is on file; the discarded line and block left nothing.
  EXPECT_EQ(lines[0].substr(20), Md5Hex("Kept::") + " [before]");
}

TEST_F(ProcessLogTest, ValuesCannotForgeLines) {
  // The newline in the value is escaped, so the forged text stays inside the one line.
  Println("T::", std::string("x\n2026/01/01 00:00:00 forged [y]"));
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
}

TEST_F(ProcessLogTest, ConcurrentCallersNeverSplitLines) {
  constexpr int kThreads = 8, kLines = 500;
  {
    // The jthreads join when this block ends, so all 8 × 500 = 4000 lines are queued before
    // `Lines` flushes.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([t] {
        for (int i = 0; i < kLines; ++i) Println("Stress::run::", t, i, std::string(40, 'x'));
      });
  }
  auto lines = Lines();
  EXPECT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  const std::regex whole(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [0-9a-f]{32} \[\d+ \d+ x{40}\]$)");
  for (auto& l : lines) ASSERT_TRUE(std::regex_match(l, whole)) << l;
}

TEST_F(ProcessLogTest, RotatesPastOneMebibyte) {
  const std::string payload(1000, 'p');
  // Each line is 20 + 32 + 1 + 1002 + 1 = 1056 bytes. After 992 lines (1047552 bytes), the next
  // line would pass 1048576, so there is exactly one rotation: 992 lines go to the backup and 108
  // stay live.
  for (int i = 0; i < 1100; ++i) Println("Rotate::", payload);
  ASSERT_TRUE(Flush());
  std::vector<std::string> backups;
  for (auto& e : fs::directory_iterator(file.parent_path()))
    if (e.path().filename() != "ktq.log") backups.push_back(e.path().filename().string());
  ASSERT_EQ(backups.size(), 1u);
  // Backup names carry a UTC stamp down to milliseconds between the stem and the extension.
  EXPECT_TRUE(std::regex_match(backups[0], std::regex(R"(ktq-\d{4}-\d{2}-\d{2}T\d{2}-\d{2}-\d{2}\.\d{3}\.log)")))
      << backups[0];
  EXPECT_LE(fs::file_size(file.parent_path() / backups[0]), 1024u * 1024u);
  EXPECT_GT(fs::file_size(file), 0u);
}

TEST(AuditLog, LinesHaveNoTagAndOversizedFileIsReplaced) {
  testing::TempDir dir;
  const auto path = dir.path() / "quvoKTQSessionAudit.log";
  {
    std::ofstream(path) << std::string(999999, 'k');
    auto r = NewLogger(dir.path().string(), "quvoKTQSessionAudit.log", 1);
    ASSERT_TRUE(r.error.empty());
    r.logger->Println(std::string("Session Started"));
    // The stamp is 20 bytes, "[Session Started]" is 17, and the newline is 1. A 999999-byte file
    // is kept, while the 1000000-byte file below is replaced.
    EXPECT_EQ(fs::file_size(path), 999999u + 20 + 17 + 1) << "kept and appended to";
  }
  std::ofstream(path, std::ios::trunc) << std::string(1000000, 'k');
  auto r = NewLogger(dir.path().string(), "quvoKTQSessionAudit.log", 1);
  ASSERT_TRUE(r.error.empty());
  r.logger->Println(std::string("Session initiated by "), std::string("Guest"));
  auto lines = ReadLines(path);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_search(lines[0], kStamp));
  EXPECT_EQ(lines[0].substr(20), "[Session initiated by  Guest]");
}

TEST(AuditLog, FailedOpenGivesLoggerThatIgnoresCalls) {
  testing::TempDir dir;
  // A directory that does not exist makes the open fail, yet a logger is still returned.
  auto r = NewLogger((dir.path() / "missing").string(), "audit.log", 1);
  EXPECT_FALSE(r.error.empty());
  ASSERT_TRUE(r.logger);
  r.logger->Println(std::string("dropped"));
  r.logger->Close();
  EXPECT_FALSE(r.logger->IsOpen());
}

}  // namespace
}  // namespace rc::logger
