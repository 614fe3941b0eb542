/*
 * Turns the command-line texts into what the dialog program uses. argumentParser fills the
 * record's option strings, and KindOf, TimeoutSeconds and DecodeMessage each read one of those
 * strings later, as the dialog is set up. The record keeps the raw texts, so a missing -m or -d
 * stays apart from an empty one.
 */
#include "SessionConfirmationDialog/options.hpp"

#include <unistd.h>

#include <cstdlib>
#include <memory>

namespace rc::sessiondialog {

void argumentParser(int argc, char** argv, _SesDailog& record) {
  optind = 0;  // a full restart of getopt's scan, also when called again
  int c;
  while ((c = getopt(argc, argv, "m:t:h:d:")) != -1) {
    switch (c) {
      case 'm': record.message = optarg; break;
      case 't': record.timeout = optarg; break;
      case 'h': record.title = optarg; break;
      case 'd': record.type = optarg; break;
      default: break;
    }
  }
}

std::optional<DialogKind> KindOf(const std::optional<std::string>& type) {
  if (!type) return std::nullopt;
  // The kind's number as text must match exactly, so "01" or " 1" give none.
  for (auto kind : {DialogKind::kQuestion, DialogKind::kError, DialogKind::kNotice}) {
    if (g_ascii_strcasecmp(type->c_str(), std::to_string(static_cast<int>(kind)).c_str()) == 0) return kind;
  }
  return std::nullopt;
}

unsigned TimeoutSeconds(const std::string& text) {
  const long long seconds = std::strtoll(text.c_str(), nullptr, 10);
  if (seconds < 0) return TimeoutSeconds(kDefaultTimeout);
  // The cap keeps seconds * 1000 within a guint in RunDialog: 4294968 s would need 4294968000 ms.
  if (seconds > static_cast<long long>(kMaxTimeoutSeconds)) return kMaxTimeoutSeconds;
  return static_cast<unsigned>(seconds);
}

std::optional<std::string> DecodeMessage(const std::string& encoded) {
  std::unique_ptr<char, decltype(&g_free)> decoded(g_uri_unescape_string(encoded.c_str(), nullptr), &g_free);
  if (!decoded) return std::nullopt;
  std::unique_ptr<char, decltype(&g_free)> valid(g_utf8_make_valid(decoded.get(), -1), &g_free);
  return std::string(valid.get());
}

}  // namespace rc::sessiondialog
