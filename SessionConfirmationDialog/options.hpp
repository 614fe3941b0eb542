#pragma once
// The dialog program's command line and the texts it carries: the option record, the dialog
// kind, the time-out and the percent-encoded message.

#include <gtk/gtk.h>

#include <optional>
#include <string>

namespace rc::sessiondialog {

// Exit statuses.
inline constexpr int kPositive = 10;     // OK, Yes, Close and any other answer
inline constexpr int kNegative = 20;     // No, Cancel, or the window manager's close
inline constexpr int kNoAnswer = 30;     // the time-out came first
inline constexpr int kNoDisplay = 1;     // the toolkit could not open the display
inline constexpr int kUnknownKind = 2;   // -d missing or none of 1, 2, 3: no dialog is shown

inline constexpr const char* kDefaultTimeout = "30";

// The program's one record: the option texts (absent until given) and the two windows.
struct _SesDailog {
  std::string timeout = kDefaultTimeout;     // -t
  std::optional<std::string> title;          // -h, accepted and not used
  std::optional<std::string> message;        // -m, percent-encoded
  std::optional<std::string> type;           // -d
  GtkWidget* window = nullptr;               // hidden always-on-top parent
  GtkWidget* message_dialog = nullptr;       // null once destroyed
  guint timeout_source = 0;                  // pending CloseDialog, 0 once it ran or was removed
};

enum class DialogKind { kQuestion = 1, kError = 2, kNotice = 3 };

// Reads "m:t:h:d:" into the record; the toolkit's own options must be taken out before.
// Unknown options and options missing their value are skipped (getopt complains on stderr).
void argumentParser(int argc, char** argv, _SesDailog& record);

// The kind named by -d ("1", "2", "3"); none for a missing or other text.
std::optional<DialogKind> KindOf(const std::optional<std::string>& type);

// Seconds until the dialog closes by itself: a decimal number after optional blanks and sign,
// read up to the first other character; no digits give 0 (close at once). A negative number
// takes the default of 30 s; large numbers are capped at what the toolkit's timer can hold.
unsigned TimeoutSeconds(const std::string& text);
inline constexpr unsigned kMaxTimeoutSeconds = G_MAXUINT / 1000;

// Percent-decodes the message (each %XX is a byte). None when an escape is malformed or would
// give a NUL byte; bytes that are not UTF-8 become U+FFFD so the toolkit is never handed them.
std::optional<std::string> DecodeMessage(const std::string& encoded);

}  // namespace rc::sessiondialog
