#include "remotecontrol/frame_joiner.hpp"

#include <gtest/gtest.h>

namespace rc::agent {
namespace {

Message T(std::string s) { return {std::move(s), MessageType::Text}; }
Message B(std::string s) { return {std::move(s), MessageType::Binary}; }

TEST(FrameJoiner, JoinsHeaderPayloadAndTrailer) {
  FrameJoiner j;
  EXPECT_TRUE(j.OnText("QB 5 FILE DATA 7\n").empty());
  EXPECT_TRUE(j.OnBinary("1234567").empty()) << "up to two bytes over the announced length are kept";
  EXPECT_EQ(j.OnText("QB END FT7 1"), std::vector<Message>{T("QB 5 FILE DATA 7\n1234567\nQB END FT7 1")});

  j.OnText("QB 5 FILE DATA 7");
  j.OnBinary("12345678");
  EXPECT_EQ(j.OnText("QB END FT7 1"), std::vector<Message>{T("QB 5 FILE DATA 7\nQB END FT7 1")})
      << "a payload more than two bytes too long is dropped; header and trailer still go together";
}

TEST(FrameJoiner, OrdinaryLinesAndBinaryWithoutHeader) {
  FrameJoiner j;
  EXPECT_EQ(j.OnText("  MOUSE 1 2\r\nKEY 3\n\n"), (std::vector<Message>{T("MOUSE 1 2\r"), T("KEY 3")}));
  EXPECT_EQ(j.OnText(""), std::vector<Message>{T("")});
  EXPECT_EQ(j.OnText("QB"), std::vector<Message>{T("QB")});
  EXPECT_EQ(j.OnText("QB x 1"), std::vector<Message>{T("QB x 1")});
  EXPECT_EQ(j.OnText("QB 12a"), std::vector<Message>{T("QB 12a")});
  EXPECT_EQ(j.OnBinary(std::string("\0raw", 4)), std::vector<Message>{B(std::string("\0raw", 4))});
}

TEST(FrameJoiner, LineBetweenHeaderAndPayloadFlushesTheHeaderAlone) {
  FrameJoiner j;
  j.OnText("QB +3 CLIP");
  EXPECT_EQ(j.OnText("PING"), (std::vector<Message>{T("QB +3 CLIP\n"), T("PING")}));
  // The payload that follows has no header any more and passes as binary.
  EXPECT_EQ(j.OnBinary("abc"), std::vector<Message>{B("abc")});
}

TEST(FrameJoiner, FramesAreNeverGluedTogether) {
  FrameJoiner j;
  j.OnText("QB 3 A");
  EXPECT_EQ(j.OnText("QB 4 B"), std::vector<Message>{T("QB 3 A\n")});
  j.OnBinary("wxyz");
  EXPECT_EQ(j.OnText("QB END 2 1\nQB 1 C"), std::vector<Message>{T("QB 4 B\nwxyz\nQB END 2 1")});
  j.OnBinary("c");
  EXPECT_EQ(j.OnText("QB END 3 1"), std::vector<Message>{T("QB 1 C\nc\nQB END 3 1")});
}

}  // namespace
}  // namespace rc::agent
