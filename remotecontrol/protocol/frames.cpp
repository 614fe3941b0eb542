/*
 * Writes the agent's outgoing frames and reads the viewer's incoming ones. BuildImageFrame formats
 * every record line first, so the body length is known before the header is written. It then
 * appends the header, the body start, each record followed by its own JPEG bytes, the closing line
 * and the trailer into one string. Incoming frames come joined as header, line end, payload, line
 * end, trailer. SplitJoinedFrame cuts them at the first and the last line end, and QbPayload trims
 * the payload to the length that QbAnnouncedLength reads from the header.
 */
#include "remotecontrol/protocol/frames.hpp"

#include <iterator>

#include <fmt/compile.h>
#include <fmt/format.h>

#include "remotecontrol/protocol/fields.hpp"

namespace rc::protocol {

std::string ImageRecordLine(std::size_t jpeg_size, const Rectangle& b, std::int64_t image_time) {
  return fmt::format("NIMAGEDATA LENGTH {} {} {} {} {} IMG {} JPG\n", jpeg_size, b.Min.X, b.Min.Y,
                     b.Max.X, b.Max.Y, image_time);
}

std::string ImageClosingLine(std::int64_t image_time) {
  return fmt::format("FINISHED {}\n", image_time);
}

// The body size is written twice, and the monitor is sent counted from 1, so monitor 0 gives a
// final "1". Widening to 64 bits before adding 1 keeps INT_MAX from overflowing.
std::string ImageHeaderLine(std::size_t body_size, std::int64_t image_time, int monitor) {
  return fmt::format("QB {} S IB {} 1 1 0 {} 1 {}\n", body_size, image_time, body_size,
                     static_cast<std::int64_t>(monitor) + 1);
}

std::string ImageTrailerLine(std::int64_t image_time) {
  return fmt::format("QB END {} 1\n", image_time);
}

std::string BuildImageFrame(std::span<const EncodedImage> images, std::int64_t image_time,
                            int monitor) {
  // Record lines go into one scratch buffer first: the header needs the body's length.
  fmt::memory_buffer records;
  // ends[i] is the offset in records just past image i's line, so the second loop can put each
  // image's bytes right after its own record.
  std::vector<std::size_t> ends;
  ends.reserve(images.size());
  std::size_t jpeg_bytes = 0;
  for (const EncodedImage& image : images) {
    const Rectangle& b = image.bounds;
    fmt::format_to(std::back_inserter(records), FMT_COMPILE("NIMAGEDATA LENGTH {} {} {} {} {} IMG {} JPG\n"),
                   image.jpeg.size(), b.Min.X, b.Min.Y, b.Max.X, b.Max.Y, image_time);
    ends.push_back(records.size());
    jpeg_bytes += image.jpeg.size();
  }
  const std::string closing = ImageClosingLine(image_time);
  // The header and trailer are not part of the announced body. For no images at time 1 this gives
  // 13 bytes of body start, plus 0, plus 0, plus 11 for "FINISHED 1\n", which is 24.
  const std::size_t body = kImageBodyStart.size() + records.size() + jpeg_bytes + closing.size();
  const std::string header = ImageHeaderLine(body, image_time, monitor);
  const std::string trailer = ImageTrailerLine(image_time);

  std::string frame;
  // This is the exact final size, so none of the appends below reallocates.
  frame.reserve(header.size() + body + trailer.size());
  frame += header;
  frame += kImageBodyStart;
  std::size_t start = 0;
  for (std::size_t i = 0; i < images.size(); ++i) {
    frame.append(records.data() + start, ends[i] - start);
    start = ends[i];
    frame.append(reinterpret_cast<const char*>(images[i].jpeg.data()), images[i].jpeg.size());
  }
  frame += closing;
  frame += trailer;
  return frame;
}

std::string FileTransferFrame(std::string_view payload, std::string_view qb_id) {
  // The payload length appears twice. The trailer carries the viewer's frame id, and no line end
  // separates the payload from the trailer.
  std::string header = fmt::format("QB {} FT ID 1 1 1 0 {}\n", payload.size(), payload.size());
  std::string trailer = fmt::format("QB END FT {} 1\n", qb_id);
  std::string frame;
  frame.reserve(header.size() + payload.size() + trailer.size());
  frame += header;
  frame += payload;
  frame += trailer;
  return frame;
}

std::string FTTransferStartLine(std::string_view client_id, std::int64_t file_id,
                                std::int64_t size) {
  return fmt::format("FT TRANSFER_START {} {} {}\n", client_id, file_id, size);
}

std::optional<std::int64_t> QbAnnouncedLength(std::string_view line) {
  // Only the prefix is checked, so "QBX 3" counts as a header. A trailer "QB END ..." fails
  // because "END" is not a number.
  if (!fields::HasPrefix(line, "QB")) return std::nullopt;
  auto field = fields::At(line, 1);
  if (!field) return std::nullopt;
  return fields::Int64(*field);
}

bool IsQbHeader(std::string_view text) { return QbAnnouncedLength(fields::FirstLine(text)).has_value(); }

std::string JoinQbFrame(std::string_view header, std::string_view payload,
                        std::string_view trailer) {
  std::string joined;
  // The +2 covers the two line ends added between the parts.
  joined.reserve(header.size() + payload.size() + trailer.size() + 2);
  joined += header;
  joined += '\n';
  joined += payload;
  joined += '\n';
  joined += trailer;
  return joined;
}

std::optional<JoinedFrame> SplitJoinedFrame(std::string_view joined) {
  const std::size_t nl = joined.find('\n');
  if (nl == std::string_view::npos) return std::nullopt;
  JoinedFrame frame;
  frame.header = joined.substr(0, nl);
  const std::string_view rest = joined.substr(nl + 1);
  // The trailer is one line, so the payload ends at the last line end. Without one the reader
  // dropped the payload and the trailer (or nothing) follows the header.
  const std::size_t cut = rest.rfind('\n');
  // For "QB 5 CL TXT 1\nQB END 9 1" there is no further line end, so the payload stays empty and
  // all the rest becomes the trailer.
  if (cut == std::string_view::npos) {
    frame.trailer = rest;
  } else {
    frame.payload = rest.substr(0, cut);
    frame.trailer = rest.substr(cut + 1);
  }
  return frame;
}

std::optional<std::string_view> QbPayload(std::string_view joined) {
  const auto frame = SplitJoinedFrame(joined);
  if (!frame) return std::nullopt;
  const auto length = QbAnnouncedLength(frame->header);
  // The negative case is excluded first, so the unsigned comparison is sound. Extra bytes are cut
  // off: "hello\r\n" with 5 announced gives "hello".
  if (!length || *length < 0 || static_cast<std::uint64_t>(*length) > frame->payload.size()) return std::nullopt;
  return frame->payload.substr(0, static_cast<std::size_t>(*length));
}

}  // namespace rc::protocol
