/*
 * Checks the participant line and swap prompt against exact text.
 */
#include "remotecontrol/roster_lines.hpp"

#include <gtest/gtest.h>

namespace rc::agent {
namespace {

TEST(RosterLines, NamesAndIdsAsTheUiReadsThem) {
  const protocol::RemoteEncoder encoder;
  struct Case {
    std::string name, id, add, prompt;
  };
  // A space is %20 in the encoded name but stays in the prompt. In the third case encoding fails,
  // leaving an empty name field (two spaces), and the newline in the id is dropped.
  const Case cases[] = {
      {"Tech One", "v1", "sessionStatus participantsAdd Tech%20One v1\r\n", "dialogPrompt initswap Tech One\r\n"},
      {"ann@example.com", "c-9_x", "sessionStatus participantsAdd ann@example.com c-9_x\r\n",
       "dialogPrompt initswap ann@example.com\r\n"},
      // Control characters never end the line or start another one.
      {"Eve\r\nsessionStatus x", "v2\nv3", "sessionStatus participantsAdd  v2v3\r\n",
       "dialogPrompt initswap EvesessionStatus x\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParticipantLine(encoder, "participantsAdd", c.name, c.id), c.add) << c.name;
    EXPECT_EQ(SwapPromptLine(encoder, c.name), c.prompt) << c.name;
  }
}

}  // namespace
}  // namespace rc::agent
