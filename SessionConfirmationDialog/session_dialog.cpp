#include "SessionConfirmationDialog/session_dialog.hpp"

#include <cstdio>

namespace rc::sessiondialog {

int exitCode = kNoAnswer;

namespace {

GtkWidget* ErrorDialogWithDetails(const char* text, GtkWindow* parent) {
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE,
                                             "%s", kErrorText);
  GtkWidget* expander = gtk_expander_new(kShowMore);
  gtk_container_add(GTK_CONTAINER(expander), gtk_label_new(text ? text : ""));
  GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
  gtk_box_pack_end(GTK_BOX(area), expander, FALSE, FALSE, 5);
  return dialog;
}

// The dialog is gone: a time-out still pending must not act on it or change the status.
void OnDestroy(GtkWidget*, gpointer data) {
  auto& record = *static_cast<_SesDailog*>(data);
  if (record.timeout_source != 0) {
    g_source_remove(record.timeout_source);
    record.timeout_source = 0;
  }
  record.message_dialog = nullptr;
  gtk_main_quit();
}

}  // namespace

GtkWidget* BuildDialog(DialogKind kind, const char* text, GtkWindow* parent) {
  // Outside text only ever goes through "%s": it is never read as a format or as markup.
  const char* format = text ? "%s" : nullptr;
  switch (kind) {
    case DialogKind::kQuestion:
      return gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_YES_NO, format, text);
    case DialogKind::kError:
      return ErrorDialogWithDetails(text, parent);
    case DialogKind::kNotice:
      return gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, format, text);
  }
  return nullptr;
}

void on_response(GtkDialog* dialog, gint response, gpointer) {
  exitCode = kPositive;
  switch (response) {
    case GTK_RESPONSE_CANCEL:
    case GTK_RESPONSE_DELETE_EVENT:
    case GTK_RESPONSE_NO:
      exitCode = kNegative;
      break;
    default:
      break;
  }
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

gboolean CloseDialog(gpointer data) {
  auto& record = *static_cast<_SesDailog*>(data);
  record.timeout_source = 0;  // this run is the last; OnDestroy must not remove it again
  exitCode = kNoAnswer;
  if (record.message_dialog) gtk_widget_destroy(record.message_dialog);
  return G_SOURCE_REMOVE;
}

int RunDialog(_SesDailog& record) {
  g_signal_connect(record.message_dialog, "destroy", G_CALLBACK(OnDestroy), &record);
  gtk_widget_show_all(record.message_dialog);
  g_signal_connect(record.message_dialog, "response", G_CALLBACK(on_response), &record);
  record.timeout_source = g_timeout_add(TimeoutSeconds(record.timeout) * 1000, CloseDialog, &record);
  gtk_main();
  return exitCode;
}

int Main(int argc, char** argv) {
  exitCode = kNoAnswer;
  _SesDailog record;
  // The toolkit's own options (--display and the like) come out of the command line first. The
  // display itself is opened only once the options name a dialog to show.
  gtk_parse_args(&argc, &argv);
  argumentParser(argc, argv, record);
  const auto kind = KindOf(record.type);
  if (!kind) {
    std::fprintf(stderr, "qorn: -d must name the dialog kind 1, 2 or 3; no dialog shown\n");
    return kUnknownKind;
  }
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "qorn: cannot open the display\n");
    return kNoDisplay;
  }
  record.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_keep_above(GTK_WINDOW(record.window), TRUE);
  const auto text = record.message ? DecodeMessage(*record.message) : std::nullopt;
  record.message_dialog = BuildDialog(*kind, text ? text->c_str() : nullptr, GTK_WINDOW(record.window));
  const int status = RunDialog(record);
  gtk_widget_destroy(record.window);
  return status;
}

}  // namespace rc::sessiondialog
