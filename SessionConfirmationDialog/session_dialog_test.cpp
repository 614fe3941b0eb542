// The dialog's parts in this process, on a private X server: option reading, message decoding,
// the widgets of each kind, the answer-to-status table, and the time-out against the answer.

#include "SessionConfirmationDialog/session_dialog.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "testing/x_server.hpp"

namespace rc::sessiondialog {
namespace {

using namespace std::string_literals;

// Starts one private X server for the whole test binary and opens the toolkit on it once; every
// test below builds widgets in this process. DISPLAY and XAUTHORITY stay set, so the
// gtk_init_check inside Main, reached through RunMain, finds the same server.
class GtkOnXvfb : public ::testing::Environment {
 public:
  void SetUp() override {
    server_ = std::make_unique<rc::testing::XServer>();
    setenv("DISPLAY", server_->display().c_str(), 1);
    setenv("XAUTHORITY", server_->auth_file().c_str(), 1);
    // Null argc and argv: no command line is handed to the toolkit here.
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }

 private:
  // Held here so the server lives as long as the environment, which gtest owns once it is
  // registered.
  std::unique_ptr<rc::testing::XServer> server_;
};
// Registered during static initialisation; the pointer is kept only so that the call runs.
const auto* const kGtk = ::testing::AddGlobalTestEnvironment(new GtkOnXvfb);

TEST(SessionDialogText, DecodeMessage) {
  struct Case {
    std::string encoded;
    std::optional<std::string> shown;
  };
  // Each row pairs an -m text with what the dialog would show; none means DecodeMessage refuses it
  // and the dialog gets no text at all.
  const Case cases[] = {
      {"Allow%20access%3F", "Allow access?"},
      {"%25s%25n", "%s%n"},                         // a format directive only as text
      {"a+b%2b", "a+b+"},                           // "+" is not a blank here
      {"%e2%82%ac", "\u20ac"},                      // bytes of one UTF-8 character
      {"", ""},
      {"100%", std::nullopt},                       // cut escape
      {"%4", std::nullopt},
      {"%zz", std::nullopt},
      {"a%00b", std::nullopt},                      // a NUL byte would cut the text short
      {"%FF%FEok", "\ufffd\ufffdok"},               // not UTF-8
      {"caf%C3", "caf\ufffd"},                      // cut UTF-8 sequence
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeMessage(c.encoded), c.shown) << c.encoded;
}

TEST(SessionDialogText, TimeoutSeconds) {
  struct Case {
    std::string text;
    unsigned seconds;
  };
  // The rows follow strtoll: leading blanks and a sign are skipped and reading stops at the first
  // non-digit, so "  7s" gives 7 and "abc" or "" give 0. 4294967 is the largest value under the
  // cap, and 4294968 is the first one over it.
  const Case cases[] = {
      {"30", 30}, {"1", 1}, {"  7s", 7}, {"+2", 2}, {"0", 0}, {"abc", 0}, {"", 0}, {"-0", 0},
      {"-5", 30}, {" -1", 30},                      // negative: the default
      {"99999999999999999999", kMaxTimeoutSeconds}, {"4294968", kMaxTimeoutSeconds},
      {"4294967", 4294967},
  };
  for (const auto& c : cases) EXPECT_EQ(TimeoutSeconds(c.text), c.seconds) << c.text;
}

TEST(SessionDialogText, ArgumentParserAndKind) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> message, title, type;
    std::string timeout;
    std::optional<DialogKind> kind;
  };
  // Traced rows: in "-z -d 3 extra -m", -z is unknown and skipped, getopt reads on past "extra",
  // and the last -m has no value, so the message stays none. With "-d 1 -d 3" the later value
  // wins. In "-m -d 1", "-d" becomes the message and "1" is a plain argument, so no type is set.
  const Case cases[] = {
      {{"-m", "a%20b", "-t", "5", "-h", "T", "-d", "1"}, "a%20b", "T", "1", "5", DialogKind::kQuestion},
      {{"-d2", "-mx", "-t9"}, "x", std::nullopt, "2", "9", DialogKind::kError},
      {{"-z", "-d", "3", "extra", "-m"}, std::nullopt, std::nullopt, "3", "30", DialogKind::kNotice},
      {{"-d", "1", "-d", "3"}, std::nullopt, std::nullopt, "3", "30", DialogKind::kNotice},
      {{"-m", "-d", "1"}, "-d", std::nullopt, std::nullopt, "30", std::nullopt},
      {{"-d", "4"}, std::nullopt, std::nullopt, "4", "30", std::nullopt},
      {{"-d", ""}, std::nullopt, std::nullopt, "", "30", std::nullopt},
      {{"-d", "01"}, std::nullopt, std::nullopt, "01", "30", std::nullopt},
      {{}, std::nullopt, std::nullopt, std::nullopt, "30", std::nullopt},
  };
  for (const auto& c : cases) {
    std::vector<std::string> store = {"qorn"};
    store.insert(store.end(), c.args.begin(), c.args.end());
    // getopt wants a writable, null-terminated argv; the pointers lead into store, which must
    // outlive the parse. Any reordering by getopt moves the pointers, not the strings.
    std::vector<char*> argv;
    for (auto& s : store) argv.push_back(s.data());
    argv.push_back(nullptr);
    // A fresh record for each case, so the defaults ("30" and none) are checked as well.
    _SesDailog record;
    argumentParser(static_cast<int>(store.size()), argv.data(), record);
    const std::string name = ::testing::PrintToString(c.args);
    EXPECT_EQ(record.message, c.message) << name;
    EXPECT_EQ(record.title, c.title) << name;
    EXPECT_EQ(record.type, c.type) << name;
    EXPECT_EQ(record.timeout, c.timeout) << name;
    EXPECT_EQ(KindOf(record.type), c.kind) << name;
  }
}

// The widgets a user sees in a built dialog.
struct Seen {
  GtkMessageType type = GTK_MESSAGE_OTHER;
  std::string text;             // the dialog's own text as displayed
  bool markup = true;
  // Filled in the order OK, CANCEL, CLOSE, YES, NO that Look probes, not in the order the buttons
  // appear.
  std::vector<int> responses;   // of the buttons, in order
  // Not a reference: valid only while the dialog lives.
  GtkExpander* expander = nullptr;
};

Seen Look(GtkWidget* dialog) {
  Seen seen;
  // The tests expect use-markup to be false, so tags in the text show exactly as typed.
  g_object_get(dialog, "message-type", &seen.type, "use-markup", &seen.markup, nullptr);
  GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
  GList* children = gtk_container_get_children(GTK_CONTAINER(area));
  // The first label is the primary text; a second one, if shown, would be secondary text.
  for (GList* c = children; c; c = c->next) {
    if (GTK_IS_LABEL(c->data) && gtk_widget_get_visible(GTK_WIDGET(c->data))) {
      seen.text += gtk_label_get_text(GTK_LABEL(c->data));
    }
    if (GTK_IS_EXPANDER(c->data)) seen.expander = GTK_EXPANDER(c->data);
  }
  // Frees only the list; the widgets stay owned by the message area.
  g_list_free(children);
  // A response is listed only if a button carries it, so an error dialog yields CLOSE alone.
  for (int response : {GTK_RESPONSE_OK, GTK_RESPONSE_CANCEL, GTK_RESPONSE_CLOSE, GTK_RESPONSE_YES, GTK_RESPONSE_NO}) {
    if (gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response)) seen.responses.push_back(response);
  }
  return seen;
}

TEST(SessionDialogWidgets, QuestionAndNoticeShowPlainText) {
  GtkWidget* parent = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // Markup tags, printf directives, an entity and a mnemonic underscore: the shown text must equal
  // this string, which shows BuildDialog passes it through "%s" as plain text.
  const char* hostile = "Allow <b>access</b>? %s %n &amp; _x";
  struct Case {
    DialogKind kind;
    const char* text;
    std::vector<int> responses;
  };
  // The null-text rows give BuildDialog a null format, and the dialog shows empty text.
  const Case cases[] = {
      {DialogKind::kQuestion, hostile, {GTK_RESPONSE_YES, GTK_RESPONSE_NO}},
      {DialogKind::kNotice, hostile, {GTK_RESPONSE_OK}},
      {DialogKind::kQuestion, nullptr, {GTK_RESPONSE_YES, GTK_RESPONSE_NO}},
      {DialogKind::kNotice, nullptr, {GTK_RESPONSE_OK}},
  };
  for (const auto& c : cases) {
    GtkWidget* dialog = BuildDialog(c.kind, c.text, GTK_WINDOW(parent));
    // Shown first, because Look counts only visible labels.
    gtk_widget_show_all(dialog);
    const Seen seen = Look(dialog);
    const std::string name = std::to_string(static_cast<int>(c.kind)) + (c.text ? " with text" : " without text");
    EXPECT_EQ(seen.type, GTK_MESSAGE_INFO) << name;
    EXPECT_EQ(seen.text, c.text ? c.text : "") << name;
    EXPECT_FALSE(seen.markup) << name;
    EXPECT_EQ(seen.responses, c.responses) << name;
    EXPECT_EQ(seen.expander, nullptr) << name;
    // Modality and the transient parent come from the flags and the parent given to
    // gtk_message_dialog_new.
    EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog))) << name;
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), GTK_WINDOW(parent)) << name;
    gtk_widget_destroy(dialog);
  }
  gtk_widget_destroy(parent);
}

TEST(SessionDialogWidgets, ErrorShowsFixedTextAndMessageUnderShowMore) {
  GtkWidget* parent = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // With a null message the expander is still built, with an empty label.
  for (const char* message : {"Disk <i>full</i> %s", static_cast<const char*>(nullptr)}) {
    GtkWidget* dialog = BuildDialog(DialogKind::kError, message, GTK_WINDOW(parent));
    gtk_widget_show_all(dialog);
    const Seen seen = Look(dialog);
    EXPECT_EQ(seen.type, GTK_MESSAGE_ERROR);
    // This is kErrorText with each U+00A0 written as its UTF-8 bytes. The literal is split after
    // each escape so that a following hex letter, such as the e of error, is not read into the
    // escape.
    EXPECT_EQ(seen.text,
              "An\xC2\xA0" "error occurred\xC2\xA0" "while installing the application.\n"
              "Please\xC2\xA0" "try configuring again.");
    EXPECT_EQ(seen.responses, std::vector<int>{GTK_RESPONSE_CLOSE});
    ASSERT_NE(seen.expander, nullptr);
    EXPECT_STREQ(gtk_expander_get_label(seen.expander), "Show more");
    // Starts collapsed: the message stays hidden until "Show more" is opened.
    EXPECT_FALSE(gtk_expander_get_expanded(seen.expander));
    GtkWidget* details = gtk_bin_get_child(GTK_BIN(seen.expander));
    ASSERT_TRUE(GTK_IS_LABEL(details));
    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(details)), message ? message : "");
    EXPECT_FALSE(gtk_label_get_use_markup(GTK_LABEL(details)));
    // At the end of the message area, neither expanding nor filling, 5 pixels around it.
    GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
    // The starting values are the opposite of the expected ones, so the query must overwrite each
    // of them.
    gboolean expand = TRUE, fill = TRUE;
    guint padding = 0;
    GtkPackType pack = GTK_PACK_START;
    gtk_box_query_child_packing(GTK_BOX(area), GTK_WIDGET(seen.expander), &expand, &fill, &padding, &pack);
    EXPECT_FALSE(expand);
    EXPECT_FALSE(fill);
    EXPECT_EQ(padding, 5u);
    EXPECT_EQ(pack, GTK_PACK_END);
    gtk_widget_destroy(dialog);
  }
  gtk_widget_destroy(parent);
}

// What the whole program shows for a command line: the dialog is read and answered from inside
// its own main loop.
struct Outcome {
  Seen seen;
  std::string details;   // the "Show more" label, kind 2 only
  // Stays true if the probe never finds a dialog, so such a run fails the title check.
  bool titled = true;
  int status = -1;
};

// Queues a 0 ms timer before calling Main; the main loop inside RunDialog dispatches it once the
// dialog exists, well before the 30 s default time-out. The callback reads each message dialog
// among the top-levels and answers it with `response`, which ends Main through on_response and
// OnDestroy. Probe lives in this frame while Main runs.
Outcome RunMain(std::vector<std::string> args, int response) {
  struct Probe {
    Outcome outcome;
    int response;
  } probe{{}, response};
  g_timeout_add(
      0,
      [](gpointer data) {
        auto& p = *static_cast<Probe*>(data);
        GList* windows = gtk_window_list_toplevels();
        for (GList* w = windows; w; w = w->next) {
          // Skips the hidden keep-above parent and any other top-level window.
          if (!GTK_IS_MESSAGE_DIALOG(w->data)) continue;
          p.outcome.seen = Look(GTK_WIDGET(w->data));
          if (p.outcome.seen.expander) {
            p.outcome.details = gtk_label_get_text(GTK_LABEL(gtk_bin_get_child(GTK_BIN(p.outcome.seen.expander))));
          }
          const char* title = gtk_window_get_title(GTK_WINDOW(w->data));
          // True only for a non-empty title; Main sets none, and -h is ignored.
          p.outcome.titled = title && *title;
          // Emits "response", so on_response sets exitCode and destroys the dialog.
          gtk_dialog_response(GTK_DIALOG(w->data), p.response);
        }
        g_list_free(windows);
        return G_SOURCE_REMOVE;
      },
      &probe);
  args.insert(args.begin(), "qorn");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  probe.outcome.status = Main(static_cast<int>(args.size()), argv.data());
  return probe.outcome;
}

TEST(SessionDialogMain, ShowsTheDecodedMessage) {
  struct Case {
    std::vector<std::string> args;
    std::string text;      // the dialog's text
    std::string details;   // under "Show more"
    int response;
    int status;
  };
  // kErrorText as a std::string, for comparison with Seen::text.
  const std::string error = kErrorText;
  // "100%" does not decode, so the text is null: kind 3 shows empty text, and kind 2 an empty
  // expander label under the fixed text.
  const Case cases[] = {
      {{"-d", "1", "-m", "Allow%20access%3F"}, "Allow access?", "", GTK_RESPONSE_NO, 20},
      {{"-d", "3", "-m", "%25s%3Cb%3E"}, "%s<b>", "", GTK_RESPONSE_OK, 10},
      {{"-d", "2", "-m", "disk%20full%25s"}, error, "disk full%s", GTK_RESPONSE_CLOSE, 10},
      {{"-d", "3", "-m", "100%"}, "", "", GTK_RESPONSE_OK, 10},           // does not decode: no text
      {{"-d", "2", "-m", "100%"}, error, "", GTK_RESPONSE_CLOSE, 10},
      {{"-d", "1", "-m", "%FF%FEok"}, "\ufffd\ufffdok", "", GTK_RESPONSE_YES, 10},
      {{"-d", "3"}, "", "", GTK_RESPONSE_OK, 10},
      {{"-h", "Title", "-d", "1", "-m", "x"}, "x", "", GTK_RESPONSE_YES, 10},  // -h changes nothing
  };
  for (const auto& c : cases) {
    const Outcome got = RunMain(c.args, c.response);
    const std::string name = ::testing::PrintToString(c.args);
    EXPECT_EQ(got.seen.text, c.text) << name;
    EXPECT_EQ(got.details, c.details) << name;
    // No case gets a title, including the one with "-h Title".
    EXPECT_FALSE(got.titled) << name;
    EXPECT_EQ(got.status, c.status) << name;
  }
}

// A record with a shown dialog of `kind`, as the program makes it.
struct Shown {
  // Mirrors Main's setup without running the loop. The weak pointer clears watched when the dialog
  // is finalised, so the test can tell whether RunDialog destroyed it.
  explicit Shown(DialogKind kind, std::string timeout) {
    record.timeout = std::move(timeout);
    record.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    record.message_dialog = BuildDialog(kind, "Allow access?", GTK_WINDOW(record.window));
    g_object_add_weak_pointer(G_OBJECT(record.message_dialog), reinterpret_cast<gpointer*>(&watched));
    watched = record.message_dialog;
  }
  ~Shown() {
    // Destroys the dialog only if it is still alive, so a case that failed to close it does not
    // leave it open for the next case.
    if (watched) gtk_widget_destroy(watched);
    gtk_widget_destroy(record.window);
  }
  _SesDailog record;
  GtkWidget* watched = nullptr;  // null once the dialog is finalised
};

TEST(SessionDialogRun, AnswersGiveStatus) {
  struct Case {
    int response;
    int status;
  };
  // Every response other than NO, CANCEL and DELETE_EVENT gives 10, even APPLY, NONE and HELP,
  // which no button of these dialogs carries.
  const Case cases[] = {
      {GTK_RESPONSE_OK, 10},    {GTK_RESPONSE_YES, 10},   {GTK_RESPONSE_CLOSE, 10},
      {GTK_RESPONSE_APPLY, 10}, {GTK_RESPONSE_NONE, 10},  {GTK_RESPONSE_HELP, 10},
      {GTK_RESPONSE_NO, 20},    {GTK_RESPONSE_CANCEL, 20}, {GTK_RESPONSE_DELETE_EVENT, 20},
  };
  for (const auto& c : cases) {
    Shown shown(DialogKind::kQuestion, "600");
    // exitCode is a global shared with Main and with earlier cases; reset so that each case starts
    // from kNoAnswer.
    exitCode = kNoAnswer;
    struct Answer {
      GtkWidget* dialog;
      int response;
    } answer{shown.record.message_dialog, c.response};
    // The idle callback runs inside RunDialog's main loop after the dialog is shown; the 600 s
    // time-out is far enough away not to interfere. Answer lives in this frame until RunDialog
    // returns.
    g_idle_add(
        [](gpointer data) {
          auto* a = static_cast<Answer*>(data);
          gtk_dialog_response(GTK_DIALOG(a->dialog), a->response);
          return G_SOURCE_REMOVE;
        },
        &answer);
    EXPECT_EQ(RunDialog(shown.record), c.status) << c.response;
    // Afterwards the dialog is finalised, and OnDestroy has cleared message_dialog and removed the
    // pending time-out source.
    EXPECT_EQ(shown.watched, nullptr) << c.response;
    EXPECT_EQ(shown.record.message_dialog, nullptr) << c.response;
    EXPECT_EQ(shown.record.timeout_source, 0u) << c.response;
  }
}

TEST(SessionDialogRun, TimeoutWithoutAnswer) {
  // Both "0" and "abc" give 0 s, so CloseDialog fires on the first turn of the loop.
  for (const char* timeout : {"0", "abc"}) {
    Shown shown(DialogKind::kNotice, timeout);
    // Starts at kPositive, so a kNoAnswer result can only come from CloseDialog.
    exitCode = kPositive;
    EXPECT_EQ(RunDialog(shown.record), kNoAnswer) << timeout;
    EXPECT_EQ(shown.watched, nullptr) << timeout;
  }
}

// The answer and the time-out fall due in the same turn of the main loop, the answer first:
// the time-out must neither change the status nor touch the destroyed dialog.
TEST(SessionDialogRun, TimeoutDueWithTheAnswerDoesNotAct) {
  for (int response : {GTK_RESPONSE_YES, GTK_RESPONSE_NO}) {
    // A "0" time-out: RunDialog arms a 0 ms source, due in the same turn as the answer's timer.
    Shown shown(DialogKind::kQuestion, "0");
    exitCode = kNoAnswer;
    GtkWidget* dialog = shown.record.message_dialog;
    // Added before RunDialog arms the time-out: same priority, so dispatched just before it.
    g_timeout_add(
        0,
        [](gpointer d) {
          // The answer is read from object data because the callback gets only the dialog pointer;
          // it is set before the loop runs.
          gtk_dialog_response(GTK_DIALOG(d), GPOINTER_TO_INT(g_object_get_data(G_OBJECT(d), "answer")));
          return G_SOURCE_REMOVE;
        },
        dialog);
    g_object_set_data(G_OBJECT(dialog), "answer", GINT_TO_POINTER(response));
    // The answer destroys the dialog, and OnDestroy removes the still-pending time-out source
    // before the loop quits.
    EXPECT_EQ(RunDialog(shown.record), response == GTK_RESPONSE_YES ? kPositive : kNegative);
    // The main loop ran no further turn: run the one that would have held the time-out.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    // exitCode still holds the answer's value, which shows CloseDialog never ran.
    EXPECT_EQ(exitCode, response == GTK_RESPONSE_YES ? kPositive : kNegative);
  }
}

}  // namespace
}  // namespace rc::sessiondialog
