#include "remotecontrol/conn/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace rc::conn {
namespace {

TEST(Base64, RoundTripsAndRejectsWhatIsNotPaddedBase64) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {std::string("\0\xff\x10", 3), "AP8Q"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(Base64Encode(plain), encoded);
    EXPECT_EQ(Base64Decode(encoded), plain) << encoded;
  }
  for (const char* bad : {"Zg=", "Zg", "Z===", "Zm9v\n", "Zm=v", "Zm9-", "=Zm9"}) {
    EXPECT_FALSE(Base64Decode(bad)) << bad;
  }
}

TEST(Base64, LongTextsKeepEveryGroup) {
  // Several megabytes, past the size the encoder takes in one piece, and not a whole number of
  // groups: "foo" is "Zm9v" wherever it stands.
  std::string plain, encoded;
  for (int i = 0; i < (5 << 20) / 3; ++i) {
    plain += "foo";
    encoded += "Zm9v";
  }
  plain += "f";
  encoded += "Zg==";
  EXPECT_EQ(Base64Encode(plain), encoded);
  EXPECT_EQ(Base64Decode(encoded), plain);
}

}  // namespace
}  // namespace rc::conn
