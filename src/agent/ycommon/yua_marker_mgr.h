// Marker files shared by the agent and the alert application, in the user data directory. Each
// alert's files carry its suffix; the agent writes the files that drive a running alert (types 1
// to 7) and the alert application writes the answer (types 8 to 11). The folder is writable by
// every user (sticky), so an answer counts only from the user the alert runs as.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

enum YUA_MarkerType {
  kNONE_FILE = 0,
  kMESG_FILE = 1,
  kAPND_FILE = 2,
  kSHOWOK_FILE = 3,
  kPROGON_FILE = 4,
  kPROGOFF_FILE = 5,
  kTIMEOUT_FILE = 6,
  kEXIT_FILE = 7,
  kSNOOZE_FILE = 8,
  kYES_FILE = 9,
  kCANCEL_FILE = 10,
  kCONTINUE_FILE = 11,
  kFINISH_FILE = 12,
  kYBCLIENT_DEBUG_FILE = 13,
};
constexpr int kYUA_MarkerCount = 14;

class YUAMarkerMgr {
 public:
  YUAMarkerMgr();
  explicit YUAMarkerMgr(const char* suffix);
  explicit YUAMarkerMgr(const std::string& suffix);
  virtual ~YUAMarkerMgr() = default;

  // Ignored when empty; every character other than a letter or digit is stored as "X".
  void SetSuffix(const std::string& suffix);
  const std::string& suffix() const { return suffix_; }

  std::string GetFilePath(YUA_MarkerType type) const;
  std::string GetPathFromType(YUA_MarkerType type) const { return GetFilePath(type); }
  // The user the alert runs as. Until set, only root's answers count.
  void set_answer_owner(uid_t uid) { answer_owner_ = uid; }
  uid_t answer_owner() const { return answer_owner_; }
  // For an answer (types 8 to 11): true only for a regular file with one link, owned by the
  // answer owner or root; anything else at that name (another user's file, a folder, a link, a
  // FIFO) is logged, removed and reported absent. For the other types: whether anything is there.
  bool Exists(YUA_MarkerType type) const;
  // The file's lines without their newlines, replacing `lines`; false when it cannot be read.
  bool Read(YUA_MarkerType type, std::vector<std::string>* lines) const;
  // Appends every line to `text` with no separator.
  bool Read(YUA_MarkerType type, std::string* text) const;
  // Creates the file when missing.
  bool Write(YUA_MarkerType type);
  // Appends `text` and a newline unless it ends with one; an empty text only creates the file.
  bool Write(YUA_MarkerType type, const std::string& text);
  // Removes whatever is at the name without following a link; a folder that is not empty is
  // moved aside under a fresh name instead (root never walks a tree another user controls).
  void Delete(YUA_MarkerType type) const;
  // Types 1 to 12; the debug file stays.
  void DeleteAll();
  // Removes the markers of every earlier alert, whatever their suffix: each alert has a suffix
  // of its own, so nothing else would ever clear what an alert left (its FINISH marker, an
  // answer nobody read). Alerts run one at a time.
  void DeleteEarlierAlerts() const;

 private:
  void BuildPaths();

  std::string paths_[kYUA_MarkerCount];
  std::string suffix_;
  uid_t answer_owner_ = 0;
};
