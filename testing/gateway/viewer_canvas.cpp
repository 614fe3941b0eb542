/*
 * Takes a screen-images message apart into a ScreenFrame and paints its JPEG tiles onto an RGB
 * canvas. ParseScreenFrame reads the header line, takes the announced payload, and requires an
 * exact trailer and body opening. It then calls TakeTile for each record until the FINISHED line.
 * Every line is read through TakeLine, which caps its length, and every number goes through
 * Number's strict decimal check. ViewerCanvas::Apply decodes all tiles with a TurboJPEG handle
 * held in Decoder before it copies any rows into rgb_, growing the canvas through Resize. SavePng
 * writes the pixels through libpng's simplified API.
 */
#include "testing/gateway/viewer_canvas.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include <png.h>
#include <turbojpeg.h>

namespace rc::testing {

namespace {

// The payload must begin with exactly this line; it is removed before the records are read.
constexpr std::string_view kBodyStart = "CACHE NIL --\n";
// Header and record lines are short; a longer "line" is binary data where a line should be.
constexpr std::size_t kMaxLine = 256;

// Decimal as the agent writes it: optional minus, digits, no padding, nothing else.
std::optional<std::int64_t> Number(std::string_view s) {
  // Leading zeros are refused: "07" and "00" fail, while "0" and "-0" pass. A lone "-" leaves no
  // digits and fails. from_chars refuses "+5", and a value past int64 such as
  // "99999999999999999999" gives an error code, so it fails too.
  std::string_view digits = s.starts_with('-') ? s.substr(1) : s;
  if (digits.empty() || (digits.size() > 1 && digits.front() == '0')) return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole field must be consumed: "12x" stops at 'x' and is refused.
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Splits on each single space, so runs of spaces make empty fields: "a  b" gives {"a","","b"}, and
// "" gives {""}. Extra blanks therefore fail the field-count or number checks.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto blank = line.find(' ');
    out.push_back(line.substr(0, blank));
    if (blank == std::string_view::npos) return out;
    line.remove_prefix(blank + 1);
  }
}

// Shows at most 80 bytes, with newlines as \n and any other control or non-ASCII byte as '?', so
// binary data stays short and readable in error text.
std::string Quoted(std::string_view s) {
  constexpr std::size_t kShown = 80;
  std::string out = "\"";
  for (char c : s.substr(0, kShown)) {
    if (c == '\n') {
      out += "\\n";
    } else if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
      out += '?';
    } else {
      out += c;
    }
  }
  if (s.size() > kShown) out += "...";
  return out + "\"";
}

// Takes one "\n"-ended line of at most kMaxLine bytes off the front of `rest`, without its line end.
std::optional<std::string_view> TakeLine(std::string_view& rest) {
  // Only the first kMaxLine bytes are searched. A 255-byte line plus its newline is taken; with
  // 256 bytes before the newline, the newline lies outside the window and nothing is taken. A
  // megabyte of binary data is therefore never scanned.
  const auto nl = rest.substr(0, kMaxLine).find('\n');
  if (nl == std::string_view::npos) return std::nullopt;
  std::string_view line = rest.substr(0, nl);
  rest.remove_prefix(nl + 1);
  return line;
}

// Holds the header values that the rest of the parse needs.
struct Header {
  std::int64_t payload_length = 0;
  std::int64_t image_time = 0;
  int monitor_number = 0;
};

// "QB <len> S IB <time> 1 1 0 <len> 1 <monitor from 1>"
std::expected<Header, std::string> ParseHeader(std::string_view line) {
  // Example: "QB 120 S IB 7 1 1 0 120 1 2" gives length 120, time 7 and monitor 2.
  const auto f = Fields(line);
  const auto bad = [&](std::string_view why) {
    return std::unexpected("header " + Quoted(line) + ": " + std::string(why));
  };
  if (f.size() != 11) return bad("expected 11 fields");
  if (f[0] != "QB" || f[2] != "S" || f[3] != "IB") return bad("not a screen-images header");
  if (f[5] != "1" || f[6] != "1" || f[7] != "0" || f[9] != "1") return bad("unexpected constant field");
  Header h;
  const auto length = Number(f[1]);
  const auto length_again = Number(f[8]);
  const auto time = Number(f[4]);
  const auto monitor = Number(f[10]);
  if (!length || *length < 0) return bad("bad payload length");
  if (!length_again || *length_again != *length) return bad("the two payload lengths differ");
  if (!time) return bad("bad image time");
  // Monitors are numbered from 1 to kMaxMonitors on the wire.
  if (!monitor || *monitor < 1 || *monitor > kMaxMonitors) return bad("bad monitor number");
  h.payload_length = *length;
  h.image_time = *time;
  h.monitor_number = static_cast<int>(*monitor);
  return h;
}

// "NIMAGEDATA LENGTH <jpeg len> <x0> <y0> <x1> <y1> IMG <time> JPG" and the JPEG bytes after it.
std::expected<ImageTile, std::string> TakeTile(std::string_view& body, std::int64_t image_time) {
  // On success, body is advanced past the record line and its JPEG bytes.
  const auto line = TakeLine(body);
  if (!line) return std::unexpected("record line without line end: " + Quoted(body));
  const auto f = Fields(*line);
  const auto bad = [&](std::string_view why) {
    return std::unexpected("record " + Quoted(*line) + ": " + std::string(why));
  };
  if (f.size() != 10 || f[0] != "NIMAGEDATA" || f[1] != "LENGTH" || f[7] != "IMG" || f[9] != "JPG") {
    return bad("malformed record line");
  }
  const auto length = Number(f[2]);
  if (!length || *length <= 0) return bad("bad JPEG length");
  // The length is already known to be positive, so the unsigned comparison against the bytes left
  // after the record line is exact.
  if (static_cast<std::uint64_t>(*length) > body.size()) return bad("JPEG length beyond the frame");
  const auto time = Number(f[8]);
  if (!time || *time != image_time) return bad("image time differs from the header's");
  std::int64_t v[4];
  for (int i = 0; i < 4; ++i) {
    const auto n = Number(f[3 + i]);
    // Each coordinate must lie in 0..kMaxCanvasSide; because max edges are exclusive, a max edge
    // may equal the limit.
    if (!n || *n < 0 || *n > kMaxCanvasSide) return bad("bounds outside the canvas limits");
    v[i] = *n;
  }
  // Bounds 4 4 4 20 give a width of 0 and are refused here.
  if (v[2] <= v[0] || v[3] <= v[1]) return bad("empty or inverted bounds");
  ImageTile tile;
  tile.bounds = {static_cast<int>(v[0]), static_cast<int>(v[1]), static_cast<int>(v[2]),
                 static_cast<int>(v[3])};
  // The JPEG bytes are copied, so the tile does not point into the message.
  tile.jpeg.assign(body.substr(0, static_cast<std::size_t>(*length)));
  body.remove_prefix(static_cast<std::size_t>(*length));
  return tile;
}

}  // namespace

// Checks only the first line, within kMaxLine bytes, and only its first four fields; the full
// parse can still reject the message.
bool LooksLikeScreenFrame(std::string_view message) {
  const std::string_view head = message.substr(0, kMaxLine);
  const auto f = Fields(head.substr(0, head.find('\n')));
  return f.size() >= 4 && f[0] == "QB" && f[2] == "S" && f[3] == "IB";
}

std::expected<ScreenFrame, std::string> ParseScreenFrame(std::string_view message) {
  std::string_view rest = message;
  const auto header_line = TakeLine(rest);
  if (!header_line) return std::unexpected("no header line in " + Quoted(message));
  const auto header = ParseHeader(*header_line);
  if (!header) return std::unexpected(header.error());
  if (static_cast<std::uint64_t>(header->payload_length) > rest.size()) {
    return std::unexpected("payload of " + std::to_string(header->payload_length) +
                           " bytes announced, " + std::to_string(rest.size()) + " left in the message");
  }
  // The payload length is non-negative at this point, so the cast keeps its value.
  std::string_view body = rest.substr(0, static_cast<std::size_t>(header->payload_length));
  const std::string_view trailer = rest.substr(body.size());
  // For image time 9 the trailer must be exactly "QB END 9 1\n"; a missing line, another time or
  // any byte after it fails.
  const std::string want_trailer = "QB END " + std::to_string(header->image_time) + " 1\n";
  if (trailer != want_trailer) {
    return std::unexpected("trailer " + Quoted(trailer) + ", expected " + Quoted(want_trailer));
  }
  if (!body.starts_with(kBodyStart)) return std::unexpected("body starts with " + Quoted(body));
  body.remove_prefix(kBodyStart.size());

  ScreenFrame frame;
  frame.image_time = header->image_time;
  // The wire counts monitors from 1, and the frame stores them from 0.
  frame.monitor_index = header->monitor_number - 1;
  const std::string closing = "FINISHED " + std::to_string(header->image_time) + "\n";
  // Every TakeTile that succeeds consumes at least one line, and any error returns, so the loop
  // always ends. A body with no records is a valid frame with no tiles.
  while (!body.starts_with("FINISHED ")) {
    auto tile = TakeTile(body, header->image_time);
    if (!tile) return std::unexpected(tile.error());
    frame.tiles.push_back(std::move(*tile));
  }
  // The closing line must be the whole rest of the payload and must carry the header's image time.
  if (body != closing) return std::unexpected("closing " + Quoted(body) + ", expected " + Quoted(closing));
  return frame;
}

std::string ImageAckLine(const ScreenFrame& frame) {
  // Turns the monitor back into the wire's count from 1: time 7 on index 1 gives "IMAGETIME 2 7".
  return "IMAGETIME " + std::to_string(frame.monitor_index + 1) + " " + std::to_string(frame.image_time);
}

// The handle is null if tjInitDecompress fails; Apply checks for that before decoding.
struct ViewerCanvas::Decoder {
  tjhandle handle = tjInitDecompress();
  ~Decoder() {
    if (handle) tjDestroy(handle);
  }
  // TurboJPEG 2.1 leaves a handle unusable after a damaged stream (the next header reads as
  // 0x0), so a failure takes a fresh one.
  std::string Fail(const std::string& where) {
    // The error text is read before the handle that holds it is destroyed.
    std::string error = where + tjGetErrorStr2(handle);
    tjDestroy(handle);
    handle = tjInitDecompress();
    return error;
  }
};

// A moved-from canvas has a null decoder_, and Apply on it reports the decoder as unavailable.
ViewerCanvas::ViewerCanvas() : decoder_(std::make_unique<Decoder>()) {}
ViewerCanvas::~ViewerCanvas() = default;
ViewerCanvas::ViewerCanvas(ViewerCanvas&&) noexcept = default;
ViewerCanvas& ViewerCanvas::operator=(ViewerCanvas&&) noexcept = default;

std::expected<void, std::string> ViewerCanvas::Apply(const ScreenFrame& frame) {
  if (!decoder_ || !decoder_->handle) return std::unexpected(std::string("TurboJPEG decoder unavailable"));
  std::vector<std::vector<std::uint8_t>> decoded;
  decoded.reserve(frame.tiles.size());
  for (std::size_t i = 0; i < frame.tiles.size(); ++i) {
    const ImageTile& t = frame.tiles[i];
    const auto where = "tile " + std::to_string(i) + ": ";
    const auto* data = reinterpret_cast<const unsigned char*>(t.jpeg.data());
    int w = 0, h = 0, subsamp = 0, colorspace = 0;
    // The header is read first, so the size is known before any pixel buffer is allocated.
    if (tjDecompressHeader3(decoder_->handle, data, t.jpeg.size(), &w, &h, &subsamp, &colorspace) != 0) {
      return std::unexpected(decoder_->Fail(where));
    }
    // ScreenFrame is a plain struct that can be filled without ParseScreenFrame, so the bounds are
    // checked again before anything is allocated or written.
    const bool fits = t.bounds.min_x >= 0 && t.bounds.min_y >= 0 && t.bounds.max_x <= kMaxCanvasSide &&
                      t.bounds.max_y <= kMaxCanvasSide;
    // The JPEG must match its tile exactly: a 16x16 image with bounds 0 0 32 16 is refused.
    if (!fits || w != t.bounds.width() || h != t.bounds.height()) {
      return std::unexpected(where + "JPEG of " + std::to_string(w) + "x" + std::to_string(h) +
                             " does not fill its bounds " + std::to_string(t.bounds.width()) + "x" +
                             std::to_string(t.bounds.height()));
    }
    // Three bytes per pixel; at the 8192x8192 limit this is 201,326,592 bytes.
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 3);
    // A warning (a truncated or damaged stream) counts as a failure: the agent sent bad data.
    if (tjDecompress2(decoder_->handle, data, t.jpeg.size(), pixels.data(), w, w * 3, h, TJPF_RGB,
                      TJFLAG_STOPONWARNING) != 0) {
      return std::unexpected(decoder_->Fail(where));
    }
    decoded.push_back(std::move(pixels));
  }
  // This second pass cannot fail, so the canvas changes only after every tile has decoded.
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    const TileBounds& b = frame.tiles[i].bounds;
    // The canvas only grows here: a 64x48 canvas that receives a tile ending at 116,66 becomes
    // 116x66.
    Resize(std::max(width_, b.max_x), std::max(height_, b.max_y));
    const std::size_t row = static_cast<std::size_t>(b.width()) * 3;
    for (int y = 0; y < b.height(); ++y) {
      // The offset uses width_ after the resize; every row of the tile lies inside the canvas
      // because of the resize above.
      const std::size_t at = (static_cast<std::size_t>(b.min_y + y) * width_ + b.min_x) * 3;
      std::memcpy(rgb_.data() + at, decoded[i].data() + y * row, row);
    }
  }
  return {};
}

std::expected<void, std::string> ViewerCanvas::SetSize(int width, int height) {
  // A refused size leaves the canvas as it was.
  if (width <= 0 || height <= 0 || width > kMaxCanvasSide || height > kMaxCanvasSide) {
    return std::unexpected("canvas size " + std::to_string(width) + "x" + std::to_string(height) +
                           " out of range");
  }
  Resize(width, height);
  return {};
}

// The new buffer starts as all zeros (black), and the top-left overlap is copied row by row. Going
// from 116x66 to 110x200 copies 66 rows of 330 bytes. From 0x0 nothing is copied.
void ViewerCanvas::Resize(int width, int height) {
  if (width == width_ && height == height_) return;
  std::vector<std::uint8_t> next(static_cast<std::size_t>(width) * height * 3);
  const std::size_t keep_row = static_cast<std::size_t>(std::min(width, width_)) * 3;
  for (int y = 0; y < std::min(height, height_); ++y) {
    std::memcpy(next.data() + static_cast<std::size_t>(y) * width * 3,
                rgb_.data() + static_cast<std::size_t>(y) * width_ * 3, keep_row);
  }
  rgb_ = std::move(next);
  width_ = width;
  height_ = height;
}

std::optional<Rgb> ViewerCanvas::PixelAt(int x, int y) const {
  // Coordinates outside the canvas, including any on an empty canvas, give nullopt.
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return std::nullopt;
  const std::uint8_t* p = rgb_.data() + (static_cast<std::size_t>(y) * width_ + x) * 3;
  return Rgb{p[0], p[1], p[2]};
}

std::expected<void, std::string> ViewerCanvas::SavePng(const std::filesystem::path& path) const {
  // Before any paint or SetSize the canvas has no pixels to write.
  if (width_ == 0 || height_ == 0) return std::unexpected(std::string("nothing painted yet"));
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width_);
  image.height = static_cast<png_uint_32>(height_);
  image.format = PNG_FORMAT_RGB;
  // The row stride is width_ * 3, matching rgb_'s layout of rows from top to bottom.
  const bool ok = png_image_write_to_file(&image, path.c_str(), 0, rgb_.data(), width_ * 3, nullptr) != 0;
  // The message is copied before png_image_free; it holds libpng's error text when the write
  // fails.
  const std::string message = image.message;
  png_image_free(&image);
  if (!ok) return std::unexpected(path.string() + ": " + message);
  return {};
}

}  // namespace rc::testing
