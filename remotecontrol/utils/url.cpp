// URL text in canonical form: the text is split into scheme, user information, host, path, query
// and fragment, each part unescaped and escaped again as that part requires.

#include <cctype>
#include <optional>

#include "internal/commonutils/commonutilities.hpp"
#include "remotecontrol/utils/utils.hpp"

namespace rc::utils {

namespace {

// Selects which reserved and special characters ShouldEscape and ValidEncoded leave literal.
enum class Part { Path, Fragment, UserInfo, Host };

bool Unreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

// Unreserved bytes are never escaped. Among $&+,/:;=?@, a path escapes only '?', user information
// escapes '@', '/', '?' and ':', and the fragment and host keep them all. The fragment also keeps
// !()*, and the host also keeps !'()*[]<>". Any other byte is escaped, so a space becomes %20 in
// every part.
bool ShouldEscape(unsigned char c, Part part) {
  if (Unreserved(c)) return false;
  switch (c) {
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      switch (part) {
        case Part::Path: return c == '?';
        case Part::UserInfo: return c == '@' || c == '/' || c == '?' || c == ':';
        case Part::Fragment: return false;
        case Part::Host: return false;
      }
      // Reached only for a Part value outside the four enumerators.
      return true;
  }
  if (part == Part::Fragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
  if (part == Part::Host) {
    switch (c) {
      case '!': case '\'': case '(': case ')': case '*': case '[': case ']': case '<': case '>': case '"':
        return false;
    }
  }
  return true;
}

std::string Escape(std::string_view s, Part part) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (ShouldEscape(c, part)) {
      out += '%';
      // Each byte becomes '%' plus its high and low nibble in uppercase hex: 0x2F gives "%2F". A
      // multi-byte character is escaped byte by byte.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// True when `s` is already a correct escaped form (only allowed characters, valid escapes).
bool ValidEncoded(std::string_view s, Part part) {
  for (unsigned char c : s) {
    switch (c) {
      // These characters pass as written even where ShouldEscape would escape them. Whether a '%'
      // starts a valid escape is left to PathUnescape, which Canonical calls first.
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';':
      case '=': case ':': case '@': case '[': case ']': case '%':
        continue;
    }
    if (ShouldEscape(c, part)) return false;
  }
  return true;
}

// The escaped form of a part: its raw text when that is a valid encoding of the same value,
// else the value escaped.
std::expected<std::string, std::string> Canonical(std::string_view raw, Part part) {
  // An invalid escape fails here, before the raw text can be kept, so a returned raw text always
  // unescapes cleanly.
  auto value = commonutils::PathUnescape(raw);
  if (!value) return value;
  // Raw text is kept when it is acceptable as written, so "/a%2Fb" keeps its encoded slash. "/a b"
  // is rebuilt from the value as "/a%20b".
  if (ValidEncoded(raw, part)) return std::string(raw);
  return Escape(*value, part);
}

// A scheme is a letter followed by letters, digits, '+', '-' or '.', up to the first ':'. Any
// other byte before ':', or a non-letter first, means no scheme and leaves `rest` untouched:
// "/x:y" has none, and only ":x" sets the error.
std::string_view SchemeOf(std::string_view s, std::string_view& rest, std::string& error) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (std::isalpha(c)) continue;
    if (std::isdigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) return {};
      continue;
    }
    if (c == ':') {
      if (i == 0) {
        error = "missing protocol scheme";
        return {};
      }
      rest = s.substr(i + 1);
      return s.substr(0, i);
    }
    return {};
  }
  return {};
}

// What follows the first `mark` in `s`, which keeps what stands before it; nothing when `s` has
// no `mark` (an empty tail is still a tail).
std::optional<std::string_view> CutTail(std::string_view& s, char mark) {
  const auto at = s.find(mark);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view tail = s.substr(at + 1);
  s = s.substr(0, at);
  return tail;
}

}  // namespace

std::expected<std::string, std::string> UrlDecoder(std::string_view text) { return commonutils::PathUnescape(text); }

std::expected<std::string, std::string> UrlEncoded(std::string_view text) {
  // Any byte below 0x20, or 0x7f, rejects the whole text before parsing.
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return std::unexpected("invalid control character in URL");

  std::string_view input = text;
  // The fragment is cut at the first '#' before anything else, so a '#' inside the query starts
  // the fragment.
  const auto fragment = CutTail(input, '#');

  std::string error;
  std::string_view rest = input;
  std::string scheme(SchemeOf(input, rest, error));
  if (!error.empty()) return std::unexpected(error);
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

  // The query is cut at the first '?' after the scheme. It is appended later exactly as written,
  // without unescaping or escaping.
  const auto query = CutTail(rest, '?');

  std::string out;
  if (!scheme.empty()) out = scheme + ":";
  // With a scheme and no leading slash, the remainder is opaque and copied unchanged: "MAILTO:a@b"
  // becomes "mailto:a@b".
  if (!rest.starts_with("/") && !scheme.empty()) {
    out += rest;  // opaque
  } else {
    // Without a scheme, a colon in the first segment would read as a scheme, so it is rejected:
    // "1a:b" fails because a leading digit rules out a scheme.
    if (scheme.empty()) {
      const auto slash = rest.find('/');
      if (rest.substr(0, slash).find(':') != std::string_view::npos)
        return std::unexpected("first path segment in URL cannot contain colon");
    }
    bool has_authority = false;
    // Without a scheme, "///x" is not an authority but a path.
    if (rest.starts_with("//") && (!scheme.empty() || !rest.starts_with("///"))) {
      has_authority = true;
      std::string_view authority = rest.substr(2);
      const auto slash = authority.find('/');
      rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
      authority = authority.substr(0, slash);
      out += "//";
      // The last '@' separates user information from the host, so "a@b@host" gives the user "a@b",
      // whose '@' is then escaped.
      if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        auto user = commonutils::PathUnescape(authority.substr(0, at));
        if (!user) return user;
        // The user text is split at its first ':', after unescaping. Name and password are escaped
        // separately, and only the joining ':' stays literal.
        const auto colon = user->find(':');
        out += Escape(user->substr(0, colon), Part::UserInfo);
        if (colon != std::string::npos) out += ":" + Escape(user->substr(colon + 1), Part::UserInfo);
        out += "@";
        authority = authority.substr(at + 1);
      }
      auto host = commonutils::PathUnescape(authority);
      if (!host) return host;
      out += Escape(*host, Part::Host);
    }
    auto path = Canonical(rest, Part::Path);
    if (!path) return path;
    if (!path->empty() && path->front() != '/' && has_authority) out += '/';
    if (out.empty()) {
      const auto slash = path->find('/');
      // An empty `out` means no scheme and no authority. A colon that reappears after re-escaping,
      // as in "a%3Ab c" becoming "a:b%20c", is prefixed with "./" so that it is not read as a
      // scheme.
      if (path->substr(0, slash).find(':') != std::string::npos) out += "./";
    }
    out += *path;
  }
  if (query) out += "?" + std::string(*query);
  if (fragment) {
    auto frag = Canonical(*fragment, Part::Fragment);
    if (!frag) return frag;
    out += "#" + *frag;
  }
  return out;
}

// Form-style escaping: unreserved bytes stay, a space becomes '+', and every other byte becomes
// %XX. "a b&c" gives "a+b%26c".
std::string QueryEscape(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Drops bytes below 0x20 and 0x7f; bytes from 0x80 up, such as UTF-8 sequences, are kept.
std::string WithoutControlChars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7f) out += c;
  }
  return out;
}

}  // namespace rc::utils
