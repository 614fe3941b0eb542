#include "remotecontrol/conn/base64.hpp"

#include <openssl/evp.h>

#include <algorithm>

namespace rc::conn {

namespace {
// The OpenSSL block functions count in int: long texts go through in pieces of whole groups
// (3 bytes in, 4 characters out).
constexpr std::size_t kPlainPiece = std::size_t{3} << 20;
constexpr std::size_t kEncodedPiece = kPlainPiece / 3 * 4;
}  // namespace

std::string Base64Encode(std::string_view data) {
  std::string out((data.size() + 2) / 3 * 4 + 1, '\0');
  std::size_t written = 0;
  while (!data.empty()) {
    const std::size_t take = std::min(data.size(), kPlainPiece);
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                                  reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(take));
    written += n > 0 ? static_cast<std::size_t>(n) : 0;
    data.remove_prefix(take);
  }
  out.resize(written);
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                          c == '/';
    // Padding only at the end, at most two.
    const bool padding = c == '=' && i + 2 >= text.size() && (i + 1 == text.size() || text[i + 1] == '=');
    if (!alphabet && !padding) return std::nullopt;
  }
  std::string out(text.size() / 4 * 3, '\0');
  std::size_t len = 0;
  for (std::string_view rest = text; !rest.empty();) {
    const std::size_t take = std::min(rest.size(), kEncodedPiece);
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data() + len),
                                  reinterpret_cast<const unsigned char*>(rest.data()), static_cast<int>(take));
    if (n < 0) return std::nullopt;
    len += static_cast<std::size_t>(n);
    rest.remove_prefix(take);
  }
  // The decoder counts the bytes that padding stands for; they are not data.
  if (!text.empty() && text.back() == '=') --len;
  if (text.size() >= 2 && text[text.size() - 2] == '=') --len;
  out.resize(len);
  return out;
}

}  // namespace rc::conn
