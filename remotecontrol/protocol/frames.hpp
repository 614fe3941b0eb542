#pragma once
// QB frames: a header line ("QB", the payload length, the kind and its fields), the payload,
// and a trailer line ("QB END", an id, "1"). Agent to viewer, a frame is one binary message;
// viewer to agent, the gateway delivers header, payload and trailer as three messages that the
// reader joins as header "\n" payload "\n" trailer.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/logger/logger.hpp"
#include "remotecontrol/protocol/records.hpp"

namespace rc::protocol {

inline constexpr std::string_view kImageBodyStart = "CACHE NIL --\n";

// "NIMAGEDATA LENGTH ..." for one image of `jpeg_size` bytes.
std::string ImageRecordLine(std::size_t jpeg_size, const Rectangle& bounds, std::int64_t image_time);
std::string ImageClosingLine(std::int64_t image_time);
std::string ImageHeaderLine(std::size_t body_size, std::int64_t image_time, int monitor);
std::string ImageTrailerLine(std::int64_t image_time);

// Joins already encoded images into one screen-images frame. Each JPEG is copied exactly once,
// into a buffer sized for the whole frame.
struct EncodedImage {
  Rectangle bounds;
  std::span<const std::uint8_t> jpeg;
};
std::string BuildImageFrame(std::span<const EncodedImage> images, std::int64_t image_time,
                            int monitor);

// The complete screen-images frame for the images of one monitor (`monitor` counted from 0), or
// nothing when any image fails to encode. `bounds(image)` gives an image's Rectangle.
template <class Image, class Encode, class Bounds>
std::optional<std::string> ImagePacket(std::span<const Image> images, std::int64_t image_time,
                                       int quality, int monitor, Encode&& encode,
                                       Bounds&& bounds) {
  using Result = std::remove_cvref_t<decltype(encode(images[0], quality))>;
  std::vector<Result> encoded;
  encoded.reserve(images.size());
  std::vector<EncodedImage> parts;
  parts.reserve(images.size());
  for (const Image& image : images) {
    Result r = encode(image, quality);
    if (!r) {
      logger::Println("error encoding image ", r.error());
      return std::nullopt;
    }
    encoded.push_back(std::move(r));
  }
  for (std::size_t i = 0; i < images.size(); ++i) {
    const auto& jpeg = *encoded[i];
    parts.push_back({bounds(images[i]),
                     std::span<const std::uint8_t>(
                         reinterpret_cast<const std::uint8_t*>(std::data(jpeg)), std::size(jpeg))});
  }
  return BuildImageFrame(parts, image_time, monitor);
}

// The answer to a viewer's file offer around `payload`, with the viewer's frame id.
std::string FileTransferFrame(std::string_view payload, std::string_view qb_id);

// "FT TRANSFER_START <client id> <file id> <size>\n".
std::string FTTransferStartLine(std::string_view client_id, std::int64_t file_id, std::int64_t size);

// The length a frame's header line announces: the line begins with "QB" and its second field
// (fields split at single blanks) is a whole decimal number, an optional sign allowed. Nothing
// when the line is not a header.
std::optional<std::int64_t> QbAnnouncedLength(std::string_view line);

// A text message whose first line is a frame's header.
bool IsQbHeader(std::string_view text);

// The joined form of an incoming frame.
std::string JoinQbFrame(std::string_view header, std::string_view payload, std::string_view trailer);

// A joined frame taken apart: the header line; the payload, what lies between the header's line
// end and the line end before the trailer (empty when the reader dropped it as longer than
// announced); and the trailer line. Nothing without a line end after the header.
struct JoinedFrame {
  std::string_view header;
  std::string_view payload;
  std::string_view trailer;
};
std::optional<JoinedFrame> SplitJoinedFrame(std::string_view joined);

// The payload of a joined frame, taken by the length its header announces (the payload may
// hold up to two bytes more, which are left out); nothing when the header is not one or the
// announced length is negative or more than the payload that arrived. The trailer never counts
// as payload.
std::optional<std::string_view> QbPayload(std::string_view joined);

}  // namespace rc::protocol
