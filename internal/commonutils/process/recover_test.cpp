/*
 * Checks RecoverWithLog against a log written into a temporary folder: a thrown fault becomes one
 * line holding the given text and the exception's message, and the call returns a
 * value-initialised result, while a call that does not throw returns its own value and logs
 * nothing.
 */
#include "internal/commonutils/process/recover.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

#include "testing/temp_dir.hpp"

namespace rc::commonutils::process {
namespace {

TEST(RecoverWithLog, FaultBecomesLogLineAndNeutralResult) {
  testing::TempDir dir;
  logger::SetLogDir(dir.path().string(), "ktq.log");
  const int got = RecoverWithLog("RemoteControlAgent::handleString::", [] {
    return nlohmann::json::parse(R"({"a":1})").at("missing").get<int>();
  });
  EXPECT_EQ(got, 0);
  // With a void callable nothing is returned; only the line is logged.
  RecoverWithLog("void guard", [] { throw std::runtime_error("boom"); });
  EXPECT_EQ(RecoverWithLog("no fault", [] { return 7; }), 7);
  ASSERT_TRUE(logger::Flush());
  std::ifstream in(dir.path() / "ktq.log");
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_NE(s.str().find(" [RemoteControlAgent::handleString:: [json.exception.out_of_range.403]"), std::string::npos)
      << s.str();
  EXPECT_NE(s.str().find(" [void guard boom]\n"), std::string::npos);
  EXPECT_EQ(s.str().find("no fault"), std::string::npos);
}

}  // namespace
}  // namespace rc::commonutils::process
