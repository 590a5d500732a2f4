#include "platform/loggedin.h"

#include "log/ylog.h"
#include "process/yrun.h"

namespace {

// Only whether `users` printed anything matters; the rest of a long listing is read and dropped.
constexpr size_t kUsersOutputMax = 256;

}  // namespace

bool IsLoggedIn() {
  ProcessResult r = ReadCommandOutput({"users"}, kUsersOutputMax);
  if (!r.ran()) {
    YLOG(LOG_VERBOSE, "IsLoggedIn: popen failed.");
    YLOG(LOG_NORMAL, "IsLoggedIn: cannot run users (%s), assuming a user is logged in",
         RunFailureText(r).c_str());
    return true;
  }
  if (!r.out.empty() && r.out[0] != '\0') return true;
  int status = ExitStatus(r);
  if (r.timedOut || status != 0) {
    YLOG(LOG_NORMAL,
         "IsLoggedIn: users did not run cleanly (status %d), assuming a user is logged in", status);
    return true;
  }
  return false;
}
