// qorn: asks the local user one question in a modal dialog and reports the answer in its exit
// status.
//
//   qorn [GTK options] -d 1|2|3 [-m MESSAGE] [-t SECONDS] [-h TITLE]
//
//   -d  1: question with Yes and No; 2: installation error with Close and the message under
//       "Show more"; 3: notice with OK
//   -m  the message, percent-encoded (%XX is one byte); shown as plain text
//   -t  seconds until the dialog closes by itself (default 30; negative: 30; not a number: 0)
//   -h  accepted and not used
//
// Exit status: 10 OK, Yes, Close; 20 No, or closed by the window manager; 30 no answer in time;
// 2 no dialog kind given; 1 no display.

#include "SessionConfirmationDialog/session_dialog.hpp"

int main(int argc, char** argv) { return rc::sessiondialog::Main(argc, argv); }
