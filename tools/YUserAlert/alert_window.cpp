#include "alert_window.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <string>
#include <vector>

namespace {

// The agent's markers are looked at four times a second: a change shows within a second, and
// an idle alert wakes too rarely to cost anything.
constexpr guint kTickMs = 250;
constexpr guint kPulseMs = 100;
constexpr guint kFadeStepMs = 25;
constexpr double kFadeStep = 0.1;
constexpr gint64 kMicro = 1000000;

struct Alert {
  const Options* o = nullptr;
  ControlMarkers* control = nullptr;
  GMainLoop* loop = nullptr;
  GtkWidget* window = nullptr;
  GtkWidget* message = nullptr;
  GtkWidget* progress = nullptr;
  GtkWidget* countdown = nullptr;
  GtkWidget* buttons = nullptr;
  GtkWidget* okButton = nullptr;
  std::string text;
  gint64 deadline = 0;  // monotonic microseconds; 0: no countdown
  gint64 shownSeconds = -1;
  guint tick = 0, pulse = 0, fade = 0;
  bool fading = false;  // -fade on a compositing desktop
  bool ending = false;
  Answer answer = Answer::kNone;
};

const char* ButtonWord(Answer a) {
  switch (a) {
    case Answer::kYes:
      return "Yes";
    case Answer::kNo:
      return "No";
    case Answer::kSnooze:
      return "Snooze";
    case Answer::kContinue:
      return "OK";
    case Answer::kCancel:
      return "Cancel";
    case Answer::kNone:
      break;
  }
  return "";
}

void SetAccessibleName(GtkWidget* widget, const char* name) {
  atk_object_set_name(gtk_widget_get_accessible(widget), name);
}

gboolean QuitLoop(gpointer data) {
  g_main_loop_quit(static_cast<Alert*>(data)->loop);
  return G_SOURCE_REMOVE;
}

gboolean FadeStep(gpointer data) {
  Alert* a = static_cast<Alert*>(data);
  double opacity = gtk_widget_get_opacity(a->window) + (a->ending ? -kFadeStep : kFadeStep);
  gtk_widget_set_opacity(a->window, opacity < 0 ? 0 : opacity > 1 ? 1 : opacity);
  if ((a->ending && opacity > 0) || (!a->ending && opacity < 1)) return G_SOURCE_CONTINUE;
  a->fade = 0;
  if (a->ending) QuitLoop(a);
  return G_SOURCE_REMOVE;
}

void StopSource(guint* id) {
  if (*id) g_source_remove(*id);
  *id = 0;
}

// Ends the alert with `answer`; the first way out wins.
void Finish(Alert* a, Answer answer, bool fadeOut = true) {
  if (a->ending) return;
  a->ending = true;
  a->answer = answer;
  StopSource(&a->tick);
  StopSource(&a->pulse);
  StopSource(&a->fade);
  if (a->o->debug) fprintf(stderr, "YUserAlert: answer %s\n", ButtonWord(answer));
  if (a->fading && fadeOut) {
    a->fade = g_timeout_add(kFadeStepMs, FadeStep, a);
  } else {
    QuitLoop(a);
  }
}

void OnButton(GtkButton* button, gpointer data) {
  Finish(static_cast<Alert*>(data),
         static_cast<Answer>(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(button), "answer"))));
}

GtkWidget* AddButton(Alert* a, const char* mnemonic, Answer answer) {
  GtkWidget* b = gtk_button_new_with_mnemonic(mnemonic);
  g_object_set_data(G_OBJECT(b), "answer", GINT_TO_POINTER(static_cast<int>(answer)));
  g_signal_connect(b, "clicked", G_CALLBACK(OnButton), a);
  gtk_widget_set_can_default(b, TRUE);
  gtk_container_add(GTK_CONTAINER(a->buttons), b);
  gtk_widget_show(b);
  return b;
}

GtkWidget* FindButton(Alert* a, Answer answer) {
  GtkWidget* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(a->buttons));
  for (GList* l = children; l; l = l->next) {
    if (GPOINTER_TO_INT(g_object_get_data(G_OBJECT(l->data), "answer")) ==
        static_cast<int>(answer)) {
      found = GTK_WIDGET(l->data);
    }
  }
  g_list_free(children);
  return found;
}

// The default button is highlighted as the desktop's suggested action and takes Return.
void Focus(GtkWidget* button) {
  if (!button) return;
  gtk_widget_grab_default(button);
  gtk_widget_grab_focus(button);
  gtk_style_context_add_class(gtk_widget_get_style_context(button), "suggested-action");
}

// Cancel, else No: what Escape and the window's close button answer.
Answer DismissAnswer(Alert* a) {
  if (FindButton(a, Answer::kCancel)) return Answer::kCancel;
  if (FindButton(a, Answer::kNo)) return Answer::kNo;
  return Answer::kNone;
}

gboolean OnKey(GtkWidget*, GdkEventKey* event, gpointer data) {
  Alert* a = static_cast<Alert*>(data);
  if (event->keyval != GDK_KEY_Escape) return FALSE;
  Answer dismiss = DismissAnswer(a);
  if (dismiss != Answer::kNone) Finish(a, dismiss);
  return TRUE;
}

gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer data) {
  Alert* a = static_cast<Alert*>(data);
  // An alert without buttons is the agent's to close.
  if (!a->o->noButtons) Finish(a, DismissAnswer(a));
  return TRUE;
}

// Buttons in the desktop's order: the affirmative answer last, on the right.
void MakeButtons(Alert* a) {
  const Options& o = *a->o;
  a->buttons = gtk_button_box_new(GTK_ORIENTATION_HORIZONTAL);
  gtk_button_box_set_layout(GTK_BUTTON_BOX(a->buttons), GTK_BUTTONBOX_END);
  gtk_box_set_spacing(GTK_BOX(a->buttons), 6);
  if (o.noButtons) return;
  if (o.cancel) AddButton(a, "_Cancel", Answer::kCancel);
  if (o.snooze) AddButton(a, "_Snooze", Answer::kSnooze);
  if (o.yesNo) {
    AddButton(a, "_No", Answer::kNo);
    AddButton(a, "_Yes", Answer::kYes);
  }
  if (o.ok) a->okButton = AddButton(a, "_OK", Answer::kContinue);
  gtk_widget_show(a->buttons);
}

void FocusDefault(Alert* a) {
  GtkWidget* preferred = FindButton(a, a->o->defaultAnswer);
  if (!preferred) preferred = FindButton(a, Answer::kYes);
  if (!preferred) preferred = a->okButton;
  Focus(preferred);
}

void ShowOk(Alert* a) {
  if (!a->okButton) a->okButton = AddButton(a, "_OK", Answer::kContinue);
  gtk_widget_show(a->buttons);
  Focus(a->okButton);
}

gboolean Pulse(gpointer data) {
  gtk_progress_bar_pulse(GTK_PROGRESS_BAR(static_cast<Alert*>(data)->progress));
  return G_SOURCE_CONTINUE;
}

void SetProgress(Alert* a, bool on) {
  gtk_widget_set_visible(a->progress, on);
  StopSource(&a->pulse);
  if (on) a->pulse = g_timeout_add(kPulseMs, Pulse, a);
}

void SetTimeout(Alert* a, int seconds) {
  a->deadline = seconds > 0 ? g_get_monotonic_time() + seconds * kMicro : 0;
  a->shownSeconds = -1;
  gtk_widget_set_visible(a->countdown, seconds > 0);
}

// Refreshes the countdown once a second; at its end the default answer is taken.
void Countdown(Alert* a) {
  if (!a->deadline) return;
  gint64 left = (a->deadline - g_get_monotonic_time() + kMicro - 1) / kMicro;
  if (left <= 0) {
    Finish(a, a->o->defaultAnswer);
    return;
  }
  if (left == a->shownSeconds) return;
  a->shownSeconds = left;
  char clock[32];
  g_snprintf(clock, sizeof clock, "%" G_GINT64_FORMAT ":%02d", left / 60,
             static_cast<int>(left % 60));
  std::string line = a->o->defaultAnswer == Answer::kNone
                         ? std::string("This message closes in ") + clock + "."
                         : std::string("Without an answer, \u201c") +
                               ButtonWord(a->o->defaultAnswer) + "\u201d is chosen in " + clock +
                               ".";
  gtk_label_set_text(GTK_LABEL(a->countdown), line.c_str());
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += (text.empty() ? "" : "\n") + line;
  return text;
}

// One look at the agent's markers, then the countdown.
gboolean Tick(gpointer data) {
  Alert* a = static_cast<Alert*>(data);
  std::vector<std::string> lines;
  if (a->control->Take(kEXIT_FILE)) {
    Finish(a, Answer::kNone);
    return G_SOURCE_REMOVE;
  }
  if (a->control->Take(kTIMEOUT_FILE, &lines)) {
    int seconds = lines.empty() ? -1 : ParseSeconds(lines.back());
    if (seconds >= 0) {
      // A new countdown of 0 closes the alert as its end would.
      SetTimeout(a, seconds);
      if (seconds == 0) a->deadline = g_get_monotonic_time();
    } else if (a->o->debug) {
      fprintf(stderr, "YUserAlert: ignoring a time-out that is not a number\n");
    }
  }
  if (a->control->Take(kMESG_FILE, &lines)) {
    std::string added = ReadableText(Joined(lines));
    bool append = a->control->Take(kAPND_FILE);
    a->text = append && !a->text.empty() ? a->text + "\n" + added : added;
    gtk_label_set_text(GTK_LABEL(a->message), a->text.c_str());
    gtk_widget_set_visible(a->message, !a->text.empty());
  }
  if (a->control->Take(kSHOWOK_FILE)) ShowOk(a);
  if (a->control->Take(kPROGON_FILE)) SetProgress(a, true);
  if (a->control->Take(kPROGOFF_FILE)) SetProgress(a, false);
  Countdown(a);
  return a->ending ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
}

gboolean OnSignal(gpointer data) {
  Finish(static_cast<Alert*>(data), Answer::kNone, false);
  return G_SOURCE_CONTINUE;
}

GtkWidget* TextLabel(const std::string& text, bool dim) {
  GtkWidget* label = gtk_label_new(text.c_str());
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(label), 50);
  gtk_label_set_width_chars(GTK_LABEL(label), 40);
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  if (dim) gtk_style_context_add_class(gtk_widget_get_style_context(label), "dim-label");
  gtk_widget_set_no_show_all(label, text.empty());
  return label;
}

GtkWidget* Heading(const std::string& text) {
  GtkWidget* label = TextLabel(text, false);
  PangoAttrList* attrs = pango_attr_list_new();
  pango_attr_list_insert(attrs, pango_attr_weight_new(PANGO_WEIGHT_BOLD));
  pango_attr_list_insert(attrs, pango_attr_scale_new(1.2));
  gtk_label_set_attributes(GTK_LABEL(label), attrs);
  pango_attr_list_unref(attrs);
  return label;
}

void Build(Alert* a) {
  const Options& o = *a->o;
  std::string title = ReadableText(!o.title.empty() ? o.title : o.name);
  a->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(a->window), title.empty() ? "Message" : title.c_str());
  gtk_window_set_type_hint(GTK_WINDOW(a->window), GDK_WINDOW_TYPE_HINT_DIALOG);
  gtk_window_set_position(GTK_WINDOW(a->window), GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(GTK_WINDOW(a->window), FALSE);
  gtk_window_set_keep_above(GTK_WINDOW(a->window), TRUE);
  gtk_window_set_urgency_hint(GTK_WINDOW(a->window), TRUE);
  gtk_window_set_deletable(GTK_WINDOW(a->window), !o.noButtons);
  gtk_container_set_border_width(GTK_CONTAINER(a->window), 18);
  g_signal_connect(a->window, "key-press-event", G_CALLBACK(OnKey), a);
  g_signal_connect(a->window, "delete-event", G_CALLBACK(OnDelete), a);

  GtkWidget* outer = gtk_box_new(GTK_ORIENTATION_VERTICAL, 18);
  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
  GtkWidget* icon = gtk_image_new_from_icon_name(o.yesNo ? "dialog-question" : "dialog-information",
                                                 GTK_ICON_SIZE_DIALOG);
  gtk_widget_set_valign(icon, GTK_ALIGN_START);
  SetAccessibleName(icon, o.yesNo ? "Question" : "Information");
  GtkWidget* texts = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
  a->text = ReadableText(o.message);
  a->message = TextLabel(a->text, false);
  gtk_box_pack_start(GTK_BOX(texts), Heading(title), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(texts), a->message, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(texts), TextLabel(ReadableText(o.multiMessage), false), FALSE, FALSE,
                     0);
  gtk_box_pack_start(GTK_BOX(texts), TextLabel(ReadableText(o.multiSnoozeMessage), true), FALSE,
                     FALSE, 0);
  gtk_box_pack_start(GTK_BOX(row), icon, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(row), texts, TRUE, TRUE, 0);

  a->progress = gtk_progress_bar_new();
  gtk_widget_set_no_show_all(a->progress, TRUE);
  SetAccessibleName(a->progress, "Progress");
  // The countdown's text is its accessible name, read as it changes.
  a->countdown = TextLabel("", true);
  MakeButtons(a);
  gtk_widget_set_no_show_all(a->buttons, TRUE);

  gtk_box_pack_start(GTK_BOX(outer), row, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(outer), a->progress, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(outer), a->countdown, FALSE, FALSE, 0);
  gtk_box_pack_end(GTK_BOX(outer), a->buttons, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(a->window), outer);
}

}  // namespace

Answer RunAlertWindow(const Options& options, ControlMarkers* control) {
  Alert a;
  a.o = &options;
  a.control = control;
  a.loop = g_main_loop_new(nullptr, FALSE);
  Build(&a);
  SetTimeout(&a, options.timeout);
  Countdown(&a);
  a.fading = options.fade && gdk_screen_is_composited(gtk_widget_get_screen(a.window));
  if (a.fading) {
    gtk_widget_set_opacity(a.window, 0);
    a.fade = g_timeout_add(kFadeStepMs, FadeStep, &a);
  }
  gtk_widget_show_all(a.window);
  FocusDefault(&a);
  gtk_window_present(GTK_WINDOW(a.window));
  a.tick = g_timeout_add(kTickMs, Tick, &a);
  guint signals[] = {g_unix_signal_add(SIGTERM, OnSignal, &a),
                     g_unix_signal_add(SIGINT, OnSignal, &a),
                     g_unix_signal_add(SIGHUP, OnSignal, &a)};
  g_main_loop_run(a.loop);
  for (guint id : signals) g_source_remove(id);
  StopSource(&a.tick);
  StopSource(&a.pulse);
  StopSource(&a.fade);
  gtk_widget_destroy(a.window);
  g_main_loop_unref(a.loop);
  return a.answer;
}
