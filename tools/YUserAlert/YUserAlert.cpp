// YUserAlert: shows the agent's alert to the logged-in user and leaves the answer in a marker
// file for the agent.
//
// The suffix of its marker files comes in the environment variable YUA_SUFFIX, where no other user
// can read it (-suffix=S, when given, wins: for running it by hand). Options (as the agent passes
// them): -name=, -message=, -multimessage=,
// -multisnoozemessage=, -title= (texts as "!ENC!<Base64>!ENC!" or plain), -timeout=SECONDS,
// -default=yes|no|snooze|continue|cancel, and the flags -ok -yesno -snooze -cancel -nobuttons
// -debug -fade. While the alert is up the agent steers it through its control markers
// (control.h). The answer (Yes, Snooze, Cancel or Continue for OK) is written as a marker with
// the suffix, then the FINISH marker, whichever way the alert ends; No, a dismissed alert, the
// agent's EXIT or a countdown without a default answer write no answer.
//
// Exit status: 0 once the alert has ended, 1 when the answer could not be written, 2 for a bad
// command line, 3 at once when there is no display to show it on (the agent takes that as an
// alert that could not be shown).
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>

#include "alert_window.h"
#include "control.h"
#include "options.h"
#include "yua_controller.h"
#include "yua_marker_mgr.h"

namespace {

constexpr int kExitNoAnswerWritten = 1;
constexpr int kExitBadOptions = 2;

bool HaveDisplay() {
  const char* display = getenv("DISPLAY");
  const char* wayland = getenv("WAYLAND_DISPLAY");
  return (display && *display) || (wayland && *wayland);
}

// Leaves the answer (if any) and then FINISH, so that a reader who sees FINISH sees the answer.
int WriteAnswer(YUAMarkerMgr* markers, Answer answer) {
  int status = 0;
  YUA_MarkerType type = AnswerMarker(answer);
  if (type != kNONE_FILE && !markers->Write(type)) {
    fprintf(stderr, "YUserAlert: cannot write %s\n", markers->GetFilePath(type).c_str());
    status = kExitNoAnswerWritten;
  }
  if (!markers->Write(kFINISH_FILE)) {
    fprintf(stderr, "YUserAlert: cannot write %s\n", markers->GetFilePath(kFINISH_FILE).c_str());
  }
  return status;
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
// The toolkit and the font configuration keep their caches for the life of the process and never
// free them; only leaks of this program's own code are of interest.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libgtk-3.so\nleak:libgdk-3.so\nleak:libglib-2.0.so\n"
         "leak:libgobject-2.0.so\nleak:libgio-2.0.so\nleak:libpango\nleak:libcairo.so\n"
         "leak:libatk\nleak:libatspi.so\nleak:libharfbuzz.so\nleak:libdbus-1.so\n";
}
#endif

int main(int argc, char** argv) {
  Options o;
  if (!ParseOptions(argc, argv, &o)) {
    fprintf(stderr,
            "usage: [YUA_SUFFIX=S] YUserAlert [-suffix=S] [-name=N] [-title=T] [-message=M] "
            "[-multimessage=M] [-multisnoozemessage=M] [-timeout=SECONDS] [-ok|-yesno] "
            "[-snooze] [-cancel] [-nobuttons] [-default=ANSWER] [-fade] [-debug]\n");
    return kExitBadOptions;
  }
  YUAMarkerMgr markers(o.suffix);
  if (o.debug) {
    fprintf(stderr, "YUserAlert: suffix %s, title '%s', message '%s', timeout %d\n",
            markers.suffix().c_str(), o.title.c_str(), o.message.c_str(), o.timeout);
  }
  g_set_prgname("YUserAlert");
  // GTK sees none of the arguments: they are the agent's, not toolkit options.
  if (!HaveDisplay() || !gtk_init_check(nullptr, nullptr)) {
    fprintf(stderr, "YUserAlert: no display to show the alert on; no answer\n");
    WriteAnswer(&markers, Answer::kNone);
    return kYUA_ExitNoDisplay;
  }
  ControlMarkers control(&markers, o.debug);
  return WriteAnswer(&markers, RunAlertWindow(o, &control));
}
