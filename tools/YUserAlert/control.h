// The agent's control markers (MESG to EXIT) as the running alert reads them.
//
// Only root, the agent, may steer the alert: a control marker owned by anyone else is ignored.
// The alert runs as the desktop user and the marker folder is sticky, so it usually cannot
// remove what root wrote; it remembers each marker it acted on (file identity, size and time)
// and acts again only when the marker changes. Text markers are read from where the last read
// stopped, so lines the agent appends to a kept file are taken as new lines.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "alert/yua_marker_mgr.h"

class ControlMarkers {
 public:
  ControlMarkers(const YUAMarkerMgr* markers, bool debug);

  // True when the marker is present, root's, and new since it was last taken; `lines` (when
  // given) receives the lines added since then.
  bool Take(YUA_MarkerType type, std::vector<std::string>* lines = nullptr);

 private:
  struct Seen {
    bool valid = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    long long mtimeNs = 0;
    off_t readTo = 0;
    bool reportedForeign = false;
  };

  const YUAMarkerMgr* markers_;
  bool debug_;
  Seen seen_[kYUA_MarkerCount];
};
