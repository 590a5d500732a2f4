#include "ylaunch_utils_mac.h"

#include <errno.h>
#include <stdio.h>
#include <sys/wait.h>

#include "ylog.h"
#include "ystring.h"

bool IsLoggedIn() {
  FILE* pipe = popen("users", "re");
  if (!pipe) {
    YLOG(LOG_VERBOSE, "IsLoggedIn: popen failed.");
    YLOG(LOG_NORMAL, "IsLoggedIn: cannot run users (errno=(%d) %s), assuming a user is logged in", errno,
         ErrnoText(errno).c_str());
    return true;
  }
  char line[256] = {0};
  bool printed = fgets(line, sizeof line, pipe) != nullptr && line[0] != '\0';
  // Read to the end so that a long listing never dies on a closed pipe.
  char rest[256];
  while (fgets(rest, sizeof rest, pipe) != nullptr) {
  }
  int status = pclose(pipe);
  if (printed) return true;
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    YLOG(LOG_NORMAL, "IsLoggedIn: users did not run cleanly (status %d), assuming a user is logged in",
         status);
    return true;
  }
  return false;
}
