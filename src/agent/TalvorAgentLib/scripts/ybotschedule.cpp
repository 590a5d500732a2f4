#include "scripts/ybotschedule.h"

#include <ctype.h>
#include <string.h>

#include <string>

#include "base/ystring.h"
#include "log/ylog.h"

namespace {

constexpr int32_t daysOfMonth[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// Years from 2038 on end the search for a day that suits both day fields.
constexpr int kCombinedSearchEndYear = 138;

// Reads a number as atoi does (leading blanks, optional sign, leading digits, 0 when there are
// none) and keeps it in 8 bits, so 300 reads as 44. Never overflows, however long the digits run.
uint8_t ReadNumber(const char* text) {
  while (isspace(static_cast<unsigned char>(*text))) ++text;
  bool negative = *text == '-';
  if (*text == '-' || *text == '+') ++text;
  uint8_t value = 0;
  for (; isdigit(static_cast<unsigned char>(*text)); ++text)
    value = static_cast<uint8_t>(value * 10 + (*text - '0'));
  return negative ? static_cast<uint8_t>(-value) : value;
}

bool IsStar(const char* text) {
  return text && strcmp(text, "*") == 0;
}

bool BadField(const char* text) {
  YLOG(LOG_VERBOSE, "Bad Cron schedule \"%s\"", text);
  return false;
}

bool TranslateList(const std::string& text, uint8_t* flags, uint8_t low, uint8_t high) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    std::string piece = text.substr(start, comma - start);
    start = comma + 1;
    // An empty piece ("5,,10", "5,") names no value; reading it as 0 would enable value 0.
    if (piece.empty()) continue;
    uint8_t v = ReadNumber(piece.c_str());
    if (v < low || v > high) return BadField(text.c_str());
    flags[v] = 1;
  }
  return true;
}

bool TranslateStep(const std::string& text, uint8_t* flags, uint8_t low, uint8_t high) {
  size_t slash = text.find('/');
  uint8_t n = ReadNumber(text.c_str() + slash + 1);
  if (n < low) return true;  // a step of 0 where values start at 1 enables nothing
  if (n == 0) return BadField(text.c_str());
  for (int v = low; v <= high; ++v)
    if (v % n == 0) flags[v] = 1;
  return true;
}

bool TranslateRange(const std::string& text, uint8_t* flags, uint8_t low, uint8_t high) {
  size_t dash = text.find('-');
  uint8_t a = ReadNumber(text.substr(0, dash).c_str());
  uint8_t b = ReadNumber(text.c_str() + dash + 1);
  if (a < low) a = low;
  if (b > high) b = high;
  size_t slash = text.find('/', dash + 1);
  if (slash == std::string::npos) {
    for (int v = a; v <= b; ++v) flags[v] = 1;
    return true;
  }
  uint8_t step = ReadNumber(text.c_str() + slash + 1);
  // A step of 0 would never leave the start value.
  if (step == 0) return BadField(text.c_str());
  // The walk ends once it passes b. A step that would carry the value past 255 ends it too: kept
  // in 8 bits the value would start again below a (2-9/254 would enable 0, which is no day).
  for (int v = a; v <= b; v += step) flags[v] = 1;
  return true;
}

// The working month may stand at 12 (January of the next year) until the months field is read.
void AdvanceMonth(struct tm* t) {
  if (t->tm_mon >= 12) {
    t->tm_mon = 0;
    ++t->tm_year;
  } else {
    ++t->tm_mon;
  }
}

// Moves the working day on by one, into the next month after the month's last day.
void AdvanceDay(struct tm* t) {
  if (t->tm_mday >= GetDaysOfMonth(t->tm_mon, t->tm_year)) {
    t->tm_mday = 1;
    AdvanceMonth(t);
  } else {
    ++t->tm_mday;
  }
  t->tm_wday = (t->tm_wday + 1) % 7;
}

// One field at a time, smallest first; `t` holds the working fields and is left for mktime to
// normalise (an hour of 24, a month of 12, a day past the month's end).
void AdvanceFields(const CronSchedule& s, const char* daysOfMonthText, const char* daysOfWeekText,
                   struct tm* t) {
  uint8_t found = 0;
  int32_t wrapped = 0;
  if (GetNearestEnabled(s.minutes, 60, static_cast<uint8_t>(t->tm_min), &found, &wrapped)) {
    t->tm_min = found;
    if (wrapped) ++t->tm_hour;
  }
  if (GetNearestEnabled(s.hours, 24, static_cast<uint8_t>(t->tm_hour), &found, &wrapped)) {
    t->tm_hour = found;
    if (wrapped) AdvanceDay(t);
  }
  if (!IsStar(daysOfMonthText) &&
      GetNearestEnabled(s.daysOfMonth, 32, static_cast<uint8_t>(t->tm_mday), &found, &wrapped)) {
    t->tm_mday = found;
    if (wrapped) AdvanceMonth(t);
    if (t->tm_mday > GetDaysOfMonth(t->tm_mon, t->tm_year)) {
      t->tm_mday = 1;
      AdvanceMonth(t);
    }
  }
  if (!IsStar(daysOfWeekText) &&
      GetNearestEnabled(s.daysOfWeek, 8, static_cast<uint8_t>(t->tm_wday), &found, &wrapped)) {
    int w = found % 7;
    if (w < t->tm_wday)
      t->tm_mday += 7 - t->tm_wday + w;
    else
      t->tm_mday += w - t->tm_wday;
    int32_t days = GetDaysOfMonth(t->tm_mon, t->tm_year);
    if (t->tm_mday > days) {
      t->tm_mday -= days;
      AdvanceMonth(t);
    }
  }
  if (GetNearestEnabled(s.months + 1, 12, static_cast<uint8_t>(t->tm_mon), &found, &wrapped)) {
    t->tm_mon = found;
    if (wrapped) ++t->tm_year;
  }
}

// Converts working fields back, leaving daylight saving to the library: the target may lie on
// the other side of a change from the start. A reading in the hour repeated when daylight saving
// ends names two moments, and mktime picks one by a guess left from its earlier calls: the
// earlier of the two that is not before `notBefore` is the one due.
time_t ToLocalTime(struct tm t, time_t notBefore) {
  t.tm_isdst = -1;
  time_t chosen = mktime(&t);
  for (int dst = 0; dst <= 1; ++dst) {
    struct tm other = t;
    other.tm_isdst = dst;
    time_t candidate = mktime(&other);
    bool sameReading =
        other.tm_mday == t.tm_mday && other.tm_hour == t.tm_hour && other.tm_min == t.tm_min;
    if (candidate == -1 || !sameReading || candidate < notBefore) continue;
    if (chosen < notBefore || candidate < chosen) chosen = candidate;
  }
  return chosen;
}

time_t SearchByClock(const CronSchedule& s, time_t when, const char* daysOfMonthText,
                     const char* daysOfWeekText);

// Both day fields restricted: the next time that suits the days of month, moved on a day at a
// time until its weekday suits too. An absent weekday field restricts nothing.
time_t CombinedSearch(const CronSchedule& s, time_t when, const char* daysOfMonthText,
                      const char* daysOfWeekText) {
  time_t t = SearchByClock(s, when, daysOfMonthText, "*");
  if (!daysOfWeekText) return t;
  time_t previous = t;
  for (;;) {
    struct tm local;
    if (!localtime_r(&t, &local) || s.daysOfWeek[local.tm_wday]) return t;
    ++local.tm_mday;
    time_t nextDay = ToLocalTime(local, t);
    t = SearchByClock(s, nextDay, daysOfMonthText, "*");
    struct tm check;
    // The search also ends if the day failed to move on, so it can never run for ever.
    if (!localtime_r(&nextDay, &check) || check.tm_year >= kCombinedSearchEndYear ||
        nextDay <= previous)
      return t;
    previous = nextDay;
  }
}

// The next due moment as the wall clock reads the fields, from the start of `when`'s minute.
time_t SearchByClock(const CronSchedule& s, time_t when, const char* daysOfMonthText,
                     const char* daysOfWeekText) {
  if (!IsStar(daysOfMonthText) && !IsStar(daysOfWeekText))
    return CombinedSearch(s, when, daysOfMonthText, daysOfWeekText);
  struct tm t;
  if (!localtime_r(&when, &t)) {
    YLOG(LOG_VERBOSE, "GetNextExecutionTime: %lld is not a local time",
         static_cast<long long>(when));
    return time(nullptr);
  }
  t.tm_sec = 0;
  AdvanceFields(s, daysOfMonthText, daysOfWeekText, &t);
  return ToLocalTime(t, when - when % 60);
}

// No hour restricted: every hour enabled, or none (an absent field leaves the hour as it is).
bool EveryHour(const CronSchedule& s) {
  int enabled = 0;
  for (uint8_t flag : s.hours) enabled += flag;
  return enabled == 0 || enabled == 24;
}

// The first moment after `from` whose UTC offset differs from that of `from`, searched up to
// `to`, whose offset is known to differ.
time_t OffsetChange(time_t from, time_t to) {
  struct tm at;
  localtime_r(&from, &at);
  const long offset = at.tm_gmtoff;
  while (to - from > 1) {
    time_t mid = from + (to - from) / 2;
    struct tm m;
    if (localtime_r(&mid, &m) && m.tm_gmtoff == offset)
      from = mid;
    else
      to = mid;
  }
  return to;
}

// When daylight saving ends, the wall-clock readings of the hour before the change come a second
// time. A search that starts inside their first pass never looks at the second one (the readings
// it wants are behind it on the clock), so a script that runs every hour would lose the due times
// of the repeated hour: the first due moment within the second pass comes before `next`. A script
// due at fixed hours does not run again there (its hours field is restricted, and this is not
// called). From anywhere else the search already sees every reading, and `next` stands.
time_t FirstInRepeatedHour(const CronSchedule& s, time_t start, time_t next,
                           const char* daysOfMonthText, const char* daysOfWeekText) {
  // No zone sets its clock back by more than this, so only a change this near can follow a start
  // inside the first pass.
  constexpr time_t kLongestSetBack = 3 * 3600;
  const time_t near = next < start + kLongestSetBack ? next : start + kLongestSetBack;
  struct tm a, b;
  if (next <= start || !localtime_r(&start, &a) || !localtime_r(&near, &b) ||
      b.tm_gmtoff >= a.tm_gmtoff)
    return next;
  const time_t change = OffsetChange(start, near);
  struct tm after;
  if (!localtime_r(&change, &after) || after.tm_gmtoff >= a.tm_gmtoff) return next;
  const time_t repeated = a.tm_gmtoff - after.tm_gmtoff;  // the length of the repeated readings
  if (start < change - repeated) return next;
  // From the next whole minute: the search from there never finds this change again.
  const time_t from = change + (60 - change % 60) % 60;
  time_t again = SearchByClock(s, from, daysOfMonthText, daysOfWeekText);
  return again >= start && again < next && again < change + repeated ? again : next;
}

}  // namespace

void InittSchedule(CronSchedule* schedule) {
  if (schedule) memset(schedule, 0, sizeof *schedule);
}

int TranslateCronPart(const char* text, uint8_t* flags, uint8_t low, uint8_t high) {
  if (!text || !flags) {
    YLOG(LOG_VERBOSE, "TranslateCronPart: Innvalid Arguments");
    return 0;
  }
  if (strlen(text) > static_cast<size_t>(kCronFieldMax)) return BadField(text);
  std::string copy(text);
  if (copy == "*") {
    for (int v = low; v <= high; ++v) flags[v] = 1;
    return 1;
  }
  if (copy.find(',') != std::string::npos) return TranslateList(copy, flags, low, high);
  if (copy.find("*/") != std::string::npos) return TranslateStep(copy, flags, low, high);
  if (copy.find('-') != std::string::npos) return TranslateRange(copy, flags, low, high);
  uint8_t v = ReadNumber(copy.c_str());
  if (v < low || v > high) return BadField(text);
  flags[v] = 1;
  return 1;
}

int TranslateCronSchedule(CronSchedule* schedule, const char* minutes, const char* hours,
                          const char* daysOfMonth, const char* months, const char* daysOfWeek) {
  if (!schedule) {
    YLOG(LOG_VERBOSE, "TranslateCronSchedule: Invalid Arguments");
    return 0;
  }
  InittSchedule(schedule);
  bool ok = true;
  if (minutes) ok &= TranslateCronPart(minutes, schedule->minutes, 0, 59) == 1;
  if (hours) ok &= TranslateCronPart(hours, schedule->hours, 0, 23) == 1;
  if (daysOfWeek) ok &= TranslateCronPart(daysOfWeek, schedule->daysOfWeek, 0, 6) == 1;
  if (months) ok &= TranslateCronPart(months, schedule->months, 1, 12) == 1;
  if (daysOfMonth) ok &= TranslateCronPart(daysOfMonth, schedule->daysOfMonth, 1, 31) == 1;
  if (!ok) YLOG(LOG_VERBOSE, "Invalid cron schedule");
  return ok ? 1 : 0;
}

int32_t GetDaysOfMonth(int32_t month, int32_t year) {
  if (static_cast<uint32_t>(month) > 11) return 31;
  if (month == 1) {
    int64_t y = static_cast<int64_t>(year) + 1900;
    if (y % 400 == 0 || (y % 4 == 0 && y % 100 != 0)) return 29;
  }
  return daysOfMonth[month];
}

int GetNearestEnabled(const uint8_t* flags, int32_t end, uint8_t start, uint8_t* found,
                      int32_t* wrapped) {
  if (!flags || !found || !wrapped) return 0;
  for (int32_t i = start; i < end; ++i) {
    if (flags[i]) {
      *found = static_cast<uint8_t>(i);
      *wrapped = 0;
      return 1;
    }
  }
  for (int32_t i = 0; i < start && i < end; ++i) {
    if (flags[i]) {
      *found = static_cast<uint8_t>(i);
      *wrapped = 1;
      return 1;
    }
  }
  return 0;
}

time_t GetNextExecutionTime(time_t when, const char* minutes, const char* hours,
                            const char* daysOfMonth, const char* months, const char* daysOfWeek) {
  CronSchedule schedule;
  if (!TranslateCronSchedule(&schedule, minutes, hours, daysOfMonth, months, daysOfWeek)) {
    YLOG(LOG_VERBOSE, "GetNextExecutionTime:Invalid cron schedule");
    return time(nullptr);
  }
  const time_t next = SearchByClock(schedule, when, daysOfMonth, daysOfWeek);
  if (!EveryHour(schedule)) return next;
  return FirstInRepeatedHour(schedule, when - when % 60, next, daysOfMonth, daysOfWeek);
}

void sprintftime(char* buffer, const struct tm* tm) {
  if (!buffer) return;
  if (!tm) {
    CopyCut(buffer, 20, "<NULL>");
    return;
  }
  // Cut at 20 bytes: the caller's buffer holds at least that much, whatever the fields hold.
  FormatCut(buffer, 20, "%04d-%02d-%02dT%02d:%02d:%02d", tm->tm_year + 1900, tm->tm_mon + 1,
            tm->tm_mday, tm->tm_hour, tm->tm_min, tm->tm_sec);
}
