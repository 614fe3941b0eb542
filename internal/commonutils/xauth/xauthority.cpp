/*
 * Finds an X display's MIT-MAGIC-COOKIE-1 in an authority file and builds such a record.
 * ReadSmallFile loads the whole file with a size bound. Records walks the loaded bytes in place
 * and yields fields as views into them. ReadXauthCookie keeps the first entry whose name, display
 * number, family and address fit the requested host. ParseDisplayName splits
 * "[protocol/][host]:N[.S]" for the string overload. XauthRecordForAnyHost writes the same
 * big-endian layout that Records reads.
 */
#include "internal/commonutils/xauth/xauthority.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <string_view>

#include "internal/commonutils/files/unique_fd.hpp"
#include "internal/logger/logger.hpp"

namespace rc::commonutils::xauth {

using files::UniqueFd;

namespace {

constexpr const char* kTag = "commonutils::ReadXauthCookie::";
constexpr std::uint16_t kFamilyLocal = 256;
constexpr std::uint16_t kFamilyWild = 65535;
constexpr std::string_view kCookieName = "MIT-MAGIC-COOKIE-1";

// The whole file, or nothing when it is not a regular file of at most kMaxXauthFileBytes. Opened
// without blocking, so that a FIFO in its place cannot hold the caller.
std::optional<std::string> ReadSmallFile(const std::string& path) {
  // O_NONBLOCK lets opening a FIFO with no writer return at once instead of waiting. O_NOCTTY
  // keeps a terminal from becoming the controlling one.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  // The checks run on the descriptor already open, so they describe the very file that is then
  // read, not whatever the path names later.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
      static_cast<std::uint64_t>(st.st_size) > kMaxXauthFileBytes) {
    logger::Println(kTag, std::string(" not a small regular file "), path);
    return std::nullopt;
  }
  // Memory follows what is read, and the file may grow after fstat: the bound holds while reading.
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  char chunk[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    // A read interrupted by a signal is retried rather than taken as a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    bytes.append(chunk, static_cast<std::size_t>(n));
    // Refused only when strictly larger, so a file of exactly kMaxXauthFileBytes is accepted. At
    // most one chunk more than the limit is ever held.
    if (bytes.size() > kMaxXauthFileBytes) {
      logger::Println(kTag, std::string(" file too large "), path);
      return std::nullopt;
    }
  }
  return bytes;
}

// Every view points into the bytes given to Records, so an Entry is valid only while that string
// lives.
struct Entry {
  std::uint16_t family = 0;
  std::string_view address, number, name, data;
};

// Big-endian records: family, then four fields each preceded by its 16-bit length.
class Records {
 public:
  explicit Records(std::string_view bytes) : bytes_(bytes) {}
  // The next whole record; false at the end or at a record cut short.
  bool Next(Entry& e) {
    // The && chain stops at the first short field, so a cut record makes Next false and ends the
    // walk. Earlier fields of e may already be overwritten.
    return U16(e.family) && Field(e.address) && Field(e.number) && Field(e.name) && Field(e.data);
  }

 private:
  bool U16(std::uint16_t& v) {
    // pos_ never passes the end, so this difference cannot wrap around.
    if (bytes_.size() - pos_ < 2) return false;
    // Big-endian: the bytes 0x01 0x00 give 256, and 0xff 0xff gives 65535.
    v = static_cast<std::uint16_t>((static_cast<unsigned char>(bytes_[pos_]) << 8) |
                                   static_cast<unsigned char>(bytes_[pos_ + 1]));
    pos_ += 2;
    return true;
  }
  bool Field(std::string_view& out) {
    std::uint16_t n = 0;
    // A length claiming more bytes than remain counts as a record cut short.
    if (!U16(n) || bytes_.size() - pos_ < n) return false;
    out = bytes_.substr(pos_, n);
    pos_ += n;
    return true;
  }

  std::string_view bytes_;
  std::size_t pos_ = 0;
};

std::string HostName() {
  char name[256] = {};
  // One byte is held back, and the buffer starts zeroed, so the name stays terminated even if
  // gethostname truncates without a terminator.
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

}  // namespace

std::optional<XauthCookie> ReadXauthCookie(const std::string& path, const std::string& host, int number) {
  // A negative display or empty path is refused before the file is touched.
  if (path.empty() || number < 0) return std::nullopt;
  const auto bytes = ReadSmallFile(path);
  if (!bytes) return std::nullopt;
  const std::string hostname = HostName();
  // The X libraries take a loopback connection for a local one, too.
  const bool local = host.empty() || host == "unix" || host == "localhost" || host == "127.0.0.1" || host == "::1" ||
                     host == hostname;
  const std::string display = std::to_string(number);
  Records records(*bytes);
  Entry e;
  while (records.Next(e)) {
    // An entry with an empty number matches any display, so such an entry answers ":3" as well as
    // ":7".
    if (e.name != kCookieName || (!e.number.empty() && e.number != display)) continue;
    // First match wins. Wild matches any host. Local matches only a local request naming this
    // machine. Any family matches when its address equals a non-empty host.
    if (e.family == kFamilyWild || (e.family == kFamilyLocal && local && !hostname.empty() && e.address == hostname) ||
        (!host.empty() && e.address == host)) {
      return XauthCookie{std::string(e.name), std::string(e.data)};
    }
  }
  return std::nullopt;
}

std::optional<DisplayName> ParseDisplayName(const std::string& display) {
  // The last colon separates the number, so "::1:0" keeps "::1" as the host.
  const auto colon = display.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string_view host = std::string_view(display).substr(0, colon);
  // A protocol prefix is dropped: "unix/:7" leaves an empty host, taken as local.
  if (const auto slash = host.find('/'); slash != std::string_view::npos) host.remove_prefix(slash + 1);
  std::string_view digits = std::string_view(display).substr(colon + 1);
  // The screen is ignored: "7.0" leaves "7".
  digits = digits.substr(0, digits.find('.'));
  int number = -1;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  // from_chars rejects empty and non-digit starts. A leftover such as "7x" fails the end check,
  // and "-1" fails the sign check.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || number < 0) return std::nullopt;
  return DisplayName{std::string(host), number};
}

std::optional<XauthCookie> ReadXauthCookie(const std::string& path, const std::string& display) {
  const auto name = ParseDisplayName(display);
  if (!name) return std::nullopt;
  return ReadXauthCookie(path, name->host, name->number);
}

std::string XauthRecordForAnyHost(int number, const XauthCookie& cookie) {
  std::string record;
  const auto u16 = [&](std::size_t v) {
    record += static_cast<char>((v >> 8) & 0xff);
    record += static_cast<char>(v & 0xff);
  };
  const auto field = [&](std::string_view text) {
    u16(text.size());
    record += text;
  };
  // For display 7, the record begins ff ff, 00 00 (the empty address), then 00 01 and the
  // character "7".
  u16(kFamilyWild);
  field("");
  field(std::to_string(number));
  field(cookie.name);
  field(cookie.data);
  return record;
}

}  // namespace rc::commonutils::xauth
