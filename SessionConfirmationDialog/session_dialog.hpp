#pragma once
// The one modal message dialog: built by kind, answered or timed out, its outcome in exitCode.

#include <gtk/gtk.h>

#include "SessionConfirmationDialog/options.hpp"

namespace rc::sessiondialog {

// The program's exit status: kNoAnswer until an answer or the time-out sets it.
extern int exitCode;

// The fixed text of the error dialog; no-break spaces keep "An error", "occurred while" and
// "Please try" on one line each.
inline constexpr const char* kErrorText =
    "An\u00A0error occurred\u00A0while installing the application.\n"
    "Please\u00A0try configuring again.";
inline constexpr const char* kShowMore = "Show more";

// A modal dialog of `kind` over `parent`; `text` (plain text, may be null for none) is the
// dialog's text for kinds 1 and 3 and the content of the "Show more" expander for kind 2.
GtkWidget* BuildDialog(DialogKind kind, const char* text, GtkWindow* parent);

// The dialog's "response" handler: records the answer and destroys the dialog.
void on_response(GtkDialog* dialog, gint response, gpointer record);
// The time-out: records that no answer came and destroys the dialog; runs once.
gboolean CloseDialog(gpointer record);

// Shows record.message_dialog, arms the time-out and runs the main loop until the dialog is
// destroyed; returns exitCode.
int RunDialog(_SesDailog& record);

// The whole program: options, toolkit, dialog; returns the exit status.
int Main(int argc, char** argv);

}  // namespace rc::sessiondialog
