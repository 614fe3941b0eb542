/*
 * Checks the exact bytes of image and file-transfer frames against hand-built strings, and the
 * rules for reading incoming headers and payloads. Packet drives ImagePacket with EncodeStub in
 * place of the encoder. Each image's "JPEG" is then jpeg_size copies of its fill byte, and the
 * fails flag forces an encode error. HeaderRule tests QbAnnouncedLength and IsQbHeader from one
 * case table. The payload tests pass joined text, built by JoinQbFrame or by hand, through
 * QbPayload.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "remotecontrol/protocol/encoder.hpp"
#include "remotecontrol/protocol/frames.hpp"

namespace rc::protocol {
namespace {

struct FakeImage {
  Rectangle bounds;
  std::size_t jpeg_size;
  char fill;
  bool fails = false;
};

// Stands in for the JPEG encoder: bytes of a known size, or an error.
std::expected<std::string, std::string> EncodeStub(const FakeImage& image, int quality) {
  if (image.fails) return std::unexpected("bad image");
  // This confirms that the quality Packet passes, 70, reaches the encoder unchanged.
  EXPECT_EQ(quality, 70);
  return std::string(image.jpeg_size, image.fill);
}

std::optional<std::string> Packet(const std::vector<FakeImage>& images, std::int64_t t, int monitor) {
  return ImagePacket(std::span<const FakeImage>(images), t, 70, monitor, EncodeStub,
                     [](const FakeImage& i) { return i.bounds; });
}

TEST(ImagePacket, OneImageLayout) {
  auto frame = Packet({{{{0, 0}, {32, 32}}, 1000, 'J'}}, 7, 0);
  ASSERT_TRUE(frame);
  const std::string record = "NIMAGEDATA LENGTH 1000 0 0 32 32 IMG 7 JPG\n";
  // The 13 is the length of "CACHE NIL --\n". The header and trailer lie outside the announced
  // body.
  const std::size_t body = 13 + record.size() + 1000 + std::string("FINISHED 7\n").size();
  const std::string header =
      "QB " + std::to_string(body) + " S IB 7 1 1 0 " + std::to_string(body) + " 1 1\n";
  const std::string want = header + "CACHE NIL --\n" + record + std::string(1000, 'J') +
                           "FINISHED 7\n" + "QB END 7 1\n";
  EXPECT_EQ(*frame, want);
}

TEST(ImagePacket, TwoImagesInOrderAndNegativeTime) {
  // Monitor 2 must show as 3 at the end of the header. The negative time must be printed with its
  // sign in the header, the records, the closing line and the trailer.
  auto frame = Packet({{{{1, 2}, {3, 4}}, 2, 'a'}, {{{5, 6}, {7, 8}}, 3, 'b'}}, -2, 2);
  ASSERT_TRUE(frame);
  const std::string body = "CACHE NIL --\nNIMAGEDATA LENGTH 2 1 2 3 4 IMG -2 JPG\naa"
                           "NIMAGEDATA LENGTH 3 5 6 7 8 IMG -2 JPG\nbbbFINISHED -2\n";
  EXPECT_EQ(*frame, "QB " + std::to_string(body.size()) + " S IB -2 1 1 0 " +
                        std::to_string(body.size()) + " 1 3\n" + body + "QB END -2 1\n");
}

TEST(ImagePacket, EmptyListAndFailure) {
  // With no images the body is the 13-byte body start plus the 11-byte closing line, which is 24.
  // In the second call the middle image fails, so the packet is nothing even though the other
  // images encode.
  EXPECT_EQ(*Packet({}, 1, 0), "QB 24 S IB 1 1 1 0 24 1 1\nCACHE NIL --\nFINISHED 1\nQB END 1 1\n");
  EXPECT_FALSE(Packet({{{}, 1, 'a'}, {{}, 1, 'b', true}, {{}, 1, 'c'}}, 1, 0).has_value());
}

TEST(FileTransferFrame, Layout) {
  const RemoteEncoder enc;
  // The 3-byte payload "a\nb" is counted with its line end, and the trailer follows it directly
  // with no line end between them.
  EXPECT_EQ(enc.FileTransfer("", "Q7"), "QB 0 FT ID 1 1 1 0 0\nQB END FT Q7 1\n");
  EXPECT_EQ(enc.FileTransfer("a\nb", "Q7"), "QB 3 FT ID 1 1 1 0 3\na\nbQB END FT Q7 1\n");
}

// The one header rule the reader and the frame consumers share.
TEST(IncomingFrame, HeaderRule) {
  // The cases cover the edges of the 64-bit range, where one past INT64_MAX is rejected. They also
  // cover a sign with no digits, a doubled sign, an empty second field, a trailing carriage return
  // and a hexadecimal prefix, all of which are rejected.
  const struct {
    std::string_view line;
    std::optional<std::int64_t> length;
  } cases[] = {
      {"QB 12 CL TXT 1", 12},
      {"QB 0 FT FB", 0},
      {"QB 7", 7},
      {"QBX 3 Y", 3},  // a line that begins with "QB"
      {"QB +3 CL", 3},
      {"QB -1 CL", -1},
      {"QB 9223372036854775807 CL", INT64_MAX},
      {"QB 9223372036854775808 CL", std::nullopt},
      {"QB 99999999999999999999 CL", std::nullopt},
      {"QB END 7 1", std::nullopt},
      {"QB", std::nullopt},
      {"QB ", std::nullopt},
      {"QB  5", std::nullopt},  // two blanks: the second field is empty
      {"QB 5\r", std::nullopt},
      {"QB 12a", std::nullopt},
      {"QB x 1", std::nullopt},
      {"QB + 1", std::nullopt},
      {"QB - 1", std::nullopt},
      {"QB +-5", std::nullopt},
      {"QB --5", std::nullopt},
      {"QB 0x10", std::nullopt},
      {"QS 1", std::nullopt},
      {" QB 1", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QbAnnouncedLength(c.line), c.length) << c.line;
    // Each line is also tried as the first line of a longer text, which checks that IsQbHeader
    // looks at nothing past the first line end.
    EXPECT_EQ(IsQbHeader(std::string(c.line) + "\nmore"), c.length.has_value()) << c.line;
  }
}

TEST(IncomingFrame, HeaderAndPayloadByLength) {
  // Inner line ends stay in the payload, because the trailer is found at the last line end, not
  // the first.
  const std::string joined = JoinQbFrame("QB 5 CL TXT 1", "a\nb\nc", "QB END 9 1");
  EXPECT_EQ(joined, "QB 5 CL TXT 1\na\nb\nc\nQB END 9 1");
  EXPECT_EQ(*QbPayload(joined), "a\nb\nc");
  // 50 bytes are announced but only 5 arrived, so the result is nothing rather than a short
  // payload.
  EXPECT_FALSE(QbPayload("QB 50 CL TXT 1\nshort").has_value());
  EXPECT_FALSE(QbPayload("QB 99999999999999999999 CL\nx").has_value());
  EXPECT_EQ(*QbPayload("QB +2 CL TXT 1\nab\nQB END 9 1"), "ab");
  EXPECT_FALSE(QbPayload("QB -1 CL TXT 1\nab\nQB END 9 1").has_value());
  EXPECT_EQ(*QbPayload("QB 0 CL TXT 1\n\nQB END 9 1"), "");
}

TEST(IncomingFrame, PayloadIsWhatLiesBeforeTheTrailerLine) {
  struct Case {
    const char* name;
    std::string joined;
    std::optional<std::string> payload;
  };
  // A dropped payload gives nothing when 5 bytes are announced but an empty payload when 0 are
  // announced. With no trailer yet, the trailer is simply empty.
  const Case cases[] = {
      {"two bytes over the announced length", "QB 5 CL TXT 1\nhello\r\n\nQB END 9 1", "hello"},
      {"one byte over", "QB 5 CL TXT 1\nhello\n\nQB END 9 1", "hello"},
      {"payload dropped by the reader", "QB 5 CL TXT 1\nQB END 9 1", std::nullopt},
      {"payload dropped, empty announced", "QB 0 CL TXT 1\nQB END 9 1", ""},
      {"header alone", "QB 5 CL TXT 1\n", std::nullopt},
      {"no trailer yet", "QB 2 CL TXT 1\nab\n", "ab"},
  };
  for (const Case& c : cases) EXPECT_EQ(QbPayload(c.joined), c.payload) << c.name;
}

}  // namespace
}  // namespace rc::protocol
