#include "scripts/ybotschedule.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

// Every case runs in a zone with daylight saving (changes on the last Sundays of March and
// October), with the "now" of each case given as a local time: no case waits for the clock.
class CronTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    savedTz_ = tz ? tz : "";
    hadTz_ = tz != nullptr;
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
  }
  void TearDown() override {
    if (hadTz_)
      setenv("TZ", savedTz_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  std::string savedTz_;
  bool hadTz_ = false;
};

// "YYYY-MM-DD HH:MM:SS" in local time; the wall-clock reading decides the offset.
time_t Local(const char* text) {
  struct tm t = {};
  EXPECT_TRUE(strptime(text, "%Y-%m-%d %H:%M:%S", &t)) << text;
  t.tm_isdst = -1;
  return mktime(&t);
}

std::string Show(time_t when) {
  struct tm t;
  char buffer[64];
  localtime_r(&when, &t);
  strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S %Z", &t);
  return buffer;
}

std::set<int> Enabled(const uint8_t* flags, int entries) {
  std::set<int> values;
  for (int i = 0; i < entries; ++i)
    if (flags[i]) values.insert(i);
  return values;
}

struct NextCase {
  const char* what;
  const char* now;
  const char* minutes;
  const char* hours;
  const char* daysOfMonth;
  const char* months;
  const char* daysOfWeek;
  const char* expected;
};

TEST_F(CronTest, NextExecutionTime) {
  const NextCase cases[] = {
      {"the current minute counts; seconds become 0", "2024-05-02 10:30:45", "30", "*", "*", "*",
       "*", "2024-05-02 10:30:00 CEST"},
      {"the minute found first stays when the hour moves", "2024-05-02 03:20:00", "10,40", "5", "*",
       "*", "*", "2024-05-02 05:40:00 CEST"},
      {"hour wraps into the next day, weekday moves with it (Monday)", "2024-05-06 10:00:00", "0",
       "5", "*", "*", "1", "2024-05-13 05:00:00 CEST"},
      {"day 31 in a 30-day month gives the 1st of the next", "2024-04-15 09:12:00", "*", "*", "31",
       "*", "*", "2024-05-01 09:12:00 CEST"},
      {"the day reached stays when the month jumps", "2024-03-10 10:00:00", "0", "5", "*", "6", "*",
       "2024-06-11 05:00:00 CEST"},
      {"end of the year", "2024-12-31 23:30:00", "0", "*", "*", "*", "*",
       "2025-01-01 00:00:00 CET"},
      {"both day fields: the next Friday the 13th", "2024-05-02 10:30:00", "0", "0", "13", "*", "5",
       "2024-09-13 00:00:00 CEST"},
      {"hours 22-2 enable nothing: the hour stays", "2024-05-02 10:30:45", "*", "22-2", "*", "*",
       "*", "2024-05-02 10:30:00 CEST"},
      {"days of month restricted, days of week absent: no weekday restriction",
       "2024-05-02 10:00:00", "0", "5", "15", "*", nullptr, "2024-05-15 05:00:00 CEST"},
      {"days of month absent, days of week restricted (Saturday)", "2024-05-02 10:00:00", "0", "5",
       nullptr, "*", "6", "2024-05-04 05:00:00 CEST"},
      {"every field absent: the start of the current minute", "2024-05-02 10:30:45", nullptr,
       nullptr, nullptr, nullptr, nullptr, "2024-05-02 10:30:00 CEST"},
      // Month ends and leap years.
      {"31 January into February", "2024-01-31 23:30:00", "0", "*", "*", "*", "*",
       "2024-02-01 00:00:00 CET"},
      {"28 February of a leap year", "2024-02-28 23:30:00", "0", "*", "*", "*", "*",
       "2024-02-29 00:00:00 CET"},
      {"28 February of a common year", "2023-02-28 23:30:00", "0", "*", "*", "*", "*",
       "2023-03-01 00:00:00 CET"},
      {"29 February found in the next (leap) year", "2023-03-01 10:00:00", "0", "0", "29", "2", "*",
       "2024-02-29 00:00:00 CET"},
      {"the 30th wraps into the next month", "2024-05-31 10:00:00", "0", "8", "30", "*", "*",
       "2024-06-30 08:00:00 CEST"},
      {"weekday past the month's end", "2024-05-30 10:00:00", "0", "9", "*", "*", "1",
       "2024-06-03 09:00:00 CEST"},
      // Steps, ranges and lists.
      {"minutes */15", "2024-05-02 10:31:00", "*/15", "*", "*", "*", "*",
       "2024-05-02 10:45:00 CEST"},
      {"minutes */15 past the last quarter", "2024-05-02 10:50:00", "*/15", "*", "*", "*", "*",
       "2024-05-02 11:00:00 CEST"},
      {"hours */6", "2024-05-02 13:10:00", "0", "*/6", "*", "*", "*", "2024-05-02 18:00:00 CEST"},
      {"days of month */5 after the 30th", "2024-05-31 10:00:00", "0", "0", "*/5", "*", "*",
       "2024-06-05 00:00:00 CEST"},
      {"months */3", "2024-05-02 10:30:00", "30", "10", "*", "*/3", "*",
       "2024-06-02 10:30:00 CEST"},
      {"working hours, after the last", "2024-05-02 18:10:00", "0", "9-17", "*", "*", "*",
       "2024-05-03 09:00:00 CEST"},
      {"range with a step", "2024-05-02 10:35:00", "10-50/20", "*", "*", "*", "*",
       "2024-05-02 10:50:00 CEST"},
      {"range end above the field's range is lowered", "2024-05-02 10:58:00", "50-70", "*", "*",
       "*", "*", "2024-05-02 10:58:00 CEST"},
      {"weekdays 1-5 from a Friday evening", "2024-05-03 10:00:00", "0", "9", "*", "*", "1-5",
       "2024-05-06 09:00:00 CEST"},
      {"a list wraps into the next hour", "2024-05-02 10:36:00", "5,35", "*", "*", "*", "*",
       "2024-05-02 11:05:00 CEST"},
      {"a list of months", "2024-05-02 10:30:00", "30", "10", "*", "1,7", "*",
       "2024-07-02 10:30:00 CEST"},
      {"numbers are kept in 8 bits: 300 is 44", "2024-05-02 10:40:00", "300", "*", "*", "*", "*",
       "2024-05-02 10:44:00 CEST"},
      // Daylight saving changes (last Sunday of March and of October 2024).
      {"the day after the spring change keeps its wall-clock time", "2024-03-30 11:00:00", "0",
       "10", "*", "*", "*", "2024-03-31 10:00:00 CEST"},
      {"the day after the autumn change keeps its wall-clock time", "2024-10-26 11:00:00", "0",
       "10", "*", "*", "*", "2024-10-27 10:00:00 CET"},
      {"a time skipped by the spring change runs right after it", "2024-03-31 01:45:00", "30", "2",
       "*", "*", "*", "2024-03-31 03:30:00 CEST"},
      {"every 20 minutes across the spring change", "2024-03-31 01:50:00", "*/20", "*", "*", "*",
       "*", "2024-03-31 03:00:00 CEST"},
      {"the last Sunday of October from the month before", "2024-09-30 12:00:00", "0", "3", "25-31",
       "10", "0", "2024-10-27 03:00:00 CET"},
  };
  for (const NextCase& c : cases) {
    time_t next = GetNextExecutionTime(Local(c.now), c.minutes, c.hours, c.daysOfMonth, c.months,
                                       c.daysOfWeek);
    EXPECT_EQ(Show(next), c.expected) << c.what;
    EXPECT_GE(next, Local(c.now) - 59) << c.what;
  }
}

// The hour repeated when daylight saving ends names each wall-clock minute twice, and mktime
// resolves such a reading by a guess that depends on its earlier calls. Whatever it guessed last
// (a summer or a winter time), the next moment is the earliest one not before the start.
TEST_F(CronTest, TheRepeatedAutumnHourIsResolvedFromTheStart) {
  const time_t firstHalfPast = Local("2024-10-27 01:30:00") + 3600;  // 02:30 CEST
  const time_t secondHalfPast = firstHalfPast + 3600;                // 02:30 CET
  struct Case {
    const char* what;
    time_t now;
    const char* minutes;
    time_t expected;
  } cases[] = {
      {"from the first 02:30, the first 02:45", firstHalfPast, "45", firstHalfPast + 15 * 60},
      {"from the second 02:30, the second 02:45", secondHalfPast, "45", secondHalfPast + 15 * 60},
      {"from the second 02:30, 03:10 CET", secondHalfPast, "10", secondHalfPast + 40 * 60},
  };
  for (const char* primer : {"2024-07-01 12:00:00", "2024-12-01 12:00:00"}) {
    for (const Case& c : cases) {
      Local(primer);
      time_t next = GetNextExecutionTime(c.now, c.minutes, "*", "*", "*", "*");
      EXPECT_EQ(Show(c.expected), Show(next)) << c.what << " after " << primer;
      EXPECT_EQ(c.expected, next) << c.what << " after " << primer;
    }
  }
}

// A bad schedule gives the current time, so the script falls due at every check.
TEST_F(CronTest, InvalidSchedulesGiveTheCurrentTime) {
  const char* const bad[][5] = {
      {"60", "*", "*", "*", "*"},    {"*", "*", "*", "*", "0,7"},  {"*", "24", "*", "*", "*"},
      {"*", "*", "0", "*", "*"},     {"*", "*", "*", "13", "*"},   {"*/0", "*", "*", "*", "*"},
      {"1-5/0", "*", "*", "*", "*"}, {"1,70", "*", "*", "*", "*"},
  };
  time_t when = Local("2024-01-01 00:00:00");
  for (const auto& f : bad) {
    time_t before = time(nullptr);
    time_t next = GetNextExecutionTime(when, f[0], f[1], f[2], f[3], f[4]);
    EXPECT_GE(next, before) << f[0] << " " << f[1] << " " << f[2] << " " << f[3] << " " << f[4];
    EXPECT_LE(next, time(nullptr));
  }
}

TEST_F(CronTest, TranslateCronPart) {
  struct PartCase {
    const char* text;
    uint8_t low, high;
    int result;
    std::set<int> enabled;
  };
  const std::string tooLong(kCronFieldMax + 1, '1');
  const PartCase cases[] = {
      {"*", 1, 12, 1, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
      {"1-5,10", 0, 59, 1, {1, 10}},  // a list piece is one number
      {"1,,2,", 0, 59, 1, {1, 2}},    // empty pieces name no value
      {"1,70", 0, 59, 0, {1}},        // earlier pieces stay set
      {"*/15", 0, 59, 1, {0, 15, 30, 45}},
      {"*/5", 1, 31, 1, {5, 10, 15, 20, 25, 30}},
      {"*/3", 1, 12, 1, {3, 6, 9, 12}},
      {"*/0", 1, 31, 1, {}},  // a step of 0 where values start at 1 enables nothing
      {"*/0", 0, 59, 0, {}},  // and is refused where they start at 0
      {"22-2", 0, 23, 1, {}},
      {"20-100", 0, 23, 1, {20, 21, 22, 23}},
      {"0-5", 1, 12, 1, {1, 2, 3, 4, 5}},
      {"-2", 0, 59, 1, {0, 1, 2}},  // no start: the field's lowest value
      {"10-20/5", 0, 59, 1, {10, 15, 20}},
      {"0-59/200", 0, 59, 1, {0}},
      {"2-9/-2", 1, 31, 1, {2}},  // a step past 255 ends the walk: it never starts again below
      {"2-9/254", 0, 59, 1, {2}},
      {"1-5/0", 0, 59, 0, {}},
      {"300", 0, 59, 1, {44}},
      {" 7", 0, 59, 1, {7}},
      {"x", 0, 59, 1, {0}},  // read like atoi: no digits is 0
      {"x", 1, 31, 0, {}},
      {"7", 0, 6, 0, {}},
      {tooLong.c_str(), 0, 59, 0, {}},
  };
  for (const PartCase& c : cases) {
    uint8_t flags[256] = {};
    EXPECT_EQ(TranslateCronPart(c.text, flags, c.low, c.high), c.result) << c.text;
    EXPECT_EQ(Enabled(flags, 256), c.enabled) << c.text;
  }
  uint8_t flags[60] = {};
  EXPECT_EQ(TranslateCronPart(nullptr, flags, 0, 59), 0);
  EXPECT_EQ(TranslateCronPart("*", nullptr, 0, 59), 0);
}

TEST_F(CronTest, TranslateCronScheduleTranslatesEveryPresentField) {
  CronSchedule s;
  memset(&s, 0xff, sizeof s);
  EXPECT_EQ(TranslateCronSchedule(&s, "70", "3", nullptr, "*", "0,6"), 0);
  EXPECT_EQ(Enabled(s.minutes, 60), std::set<int>{});
  EXPECT_EQ(Enabled(s.hours, 24), std::set<int>{3});  // translated after the failed field
  EXPECT_EQ(Enabled(s.daysOfMonth, 32), std::set<int>{});
  EXPECT_EQ(Enabled(s.months, 13).size(), 12u);
  EXPECT_EQ(Enabled(s.daysOfWeek, 8), (std::set<int>{0, 6}));
  EXPECT_EQ(TranslateCronSchedule(nullptr, "*", "*", "*", "*", "*"), 0);
  InittSchedule(nullptr);
}

TEST_F(CronTest, GetNearestEnabled) {
  uint8_t flags[8] = {0, 0, 1, 0, 0, 1, 0, 0};
  uint8_t found = 99;
  int32_t wrapped = 99;
  EXPECT_EQ(GetNearestEnabled(flags, 8, 2, &found, &wrapped), 1);  // start itself counts
  EXPECT_EQ(found, 2);
  EXPECT_EQ(wrapped, 0);
  EXPECT_EQ(GetNearestEnabled(flags, 8, 3, &found, &wrapped), 1);
  EXPECT_EQ(found, 5);
  EXPECT_EQ(wrapped, 0);
  EXPECT_EQ(GetNearestEnabled(flags, 8, 6, &found, &wrapped), 1);
  EXPECT_EQ(found, 2);
  EXPECT_EQ(wrapped, 1);
  EXPECT_EQ(GetNearestEnabled(flags, 5, 12, &found, &wrapped), 1);  // start past the end wraps
  EXPECT_EQ(found, 2);
  EXPECT_EQ(wrapped, 1);

  uint8_t none[8] = {};
  found = 99;
  wrapped = 99;
  EXPECT_EQ(GetNearestEnabled(none, 8, 0, &found, &wrapped), 0);
  EXPECT_EQ(GetNearestEnabled(none, 8, 4, &found, &wrapped), 0);
  EXPECT_EQ(found, 99);  // untouched when nothing is found
  EXPECT_EQ(wrapped, 99);
  EXPECT_EQ(GetNearestEnabled(nullptr, 8, 0, &found, &wrapped), 0);
  EXPECT_EQ(GetNearestEnabled(flags, 8, 0, nullptr, &wrapped), 0);
  EXPECT_EQ(GetNearestEnabled(flags, 8, 0, &found, nullptr), 0);
}

// A literal reading of the schedule search, written from its description field by field, for
// the schedules that the table below generates (every field well formed and in range). Moments
// are converted from working fields by their wall-clock reading; a reading of a repeated hour is
// the earlier of its two moments not before the start, one skipped by a spring change is read
// with the offset before the change (what mktime does).
namespace literal {

struct Flags {
  uint8_t minutes[60] = {}, hours[24] = {}, daysOfMonth[32] = {}, months[13] = {},
          daysOfWeek[8] = {};
};

void Translate(const char* text, uint8_t* flags, int low, int high) {
  if (!text) return;
  std::string t = text;
  if (t == "*") {
    for (int v = low; v <= high; ++v) flags[v] = 1;
  } else if (t.find(',') != std::string::npos) {
    for (size_t at = 0; at <= t.size(); at = t.find(',', at) + 1) {
      flags[atoi(t.c_str() + at)] = 1;
      if (t.find(',', at) == std::string::npos) break;
    }
  } else if (t.find("*/") != std::string::npos) {
    int n = atoi(t.c_str() + t.find('/') + 1);
    for (int v = low; n >= low && v <= high; ++v)
      if (v % n == 0) flags[v] = 1;
  } else if (t.find('-') != std::string::npos) {
    int a = std::max(atoi(t.c_str()), low);
    int b = std::min(atoi(t.c_str() + t.find('-') + 1), high);
    size_t slash = t.find('/');
    int step = slash == std::string::npos ? 1 : atoi(t.c_str() + slash + 1);
    for (int v = a; v <= b; v += step) flags[v] = 1;
  } else {
    flags[atoi(text)] = 1;
  }
}

bool Nearest(const uint8_t* flags, int end, int start, int* found, bool* wrapped) {
  for (int i = start; i < end; ++i)
    if (flags[i]) return *found = i, *wrapped = false, true;
  for (int i = 0; i < start && i < end; ++i)
    if (flags[i]) return *found = i, *wrapped = true, true;
  return false;
}

int Days(int month, int year) {
  static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 0 || month > 11) return 31;
  int y = year + 1900;
  return month == 1 && (y % 400 == 0 || (y % 4 == 0 && y % 100 != 0)) ? 29 : days[month];
}

long OffsetAt(time_t when) {
  struct tm t;
  localtime_r(&when, &t);
  return t.tm_gmtoff;
}

// The moment whose local reading is the (normalised) working fields.
time_t Convert(struct tm fields, time_t notBefore) {
  fields.tm_sec = 0;
  const time_t asUtc = timegm(&fields);  // normalises days and hours past their ends
  std::vector<time_t> moments;
  for (long offset : {OffsetAt(asUtc - 86400), OffsetAt(asUtc + 86400)}) {
    time_t m = asUtc - offset;
    struct tm back;
    localtime_r(&m, &back);
    if (timegm(&back) == asUtc && std::find(moments.begin(), moments.end(), m) == moments.end())
      moments.push_back(m);
  }
  if (moments.empty()) return asUtc - OffsetAt(asUtc - 86400);
  std::sort(moments.begin(), moments.end());
  for (time_t m : moments)
    if (m >= notBefore) return m;
  return moments.back();
}

void AdvanceMonth(struct tm* t) {
  if (t->tm_mon >= 12) {
    t->tm_mon = 0;
    ++t->tm_year;
  } else {
    ++t->tm_mon;
  }
}

void AdvanceDay(struct tm* t) {
  if (t->tm_mday >= Days(t->tm_mon, t->tm_year)) {
    t->tm_mday = 1;
    AdvanceMonth(t);
  } else {
    ++t->tm_mday;
  }
  t->tm_wday = (t->tm_wday + 1) % 7;
}

bool Star(const char* text) {
  return text && strcmp(text, "*") == 0;
}

time_t Next(time_t when, const char* mi, const char* ho, const char* dm, const char* mo,
            const char* dw);

time_t Combined(time_t when, const char* mi, const char* ho, const char* dm, const char* mo,
                const char* dw) {
  time_t t = Next(when, mi, ho, dm, mo, "*");
  if (!dw) return t;  // an absent weekday field restricts nothing
  uint8_t weekdays[8] = {};
  Translate(dw, weekdays, 0, 6);
  for (;;) {
    struct tm local;
    localtime_r(&t, &local);
    if (weekdays[local.tm_wday]) return t;
    ++local.tm_mday;
    time_t nextDay = Convert(local, t);
    t = Next(nextDay, mi, ho, dm, mo, "*");
    struct tm check;
    localtime_r(&nextDay, &check);
    if (check.tm_year >= 138) return t;
  }
}

time_t Next(time_t when, const char* mi, const char* ho, const char* dm, const char* mo,
            const char* dw) {
  Flags f;
  Translate(mi, f.minutes, 0, 59);
  Translate(ho, f.hours, 0, 23);
  Translate(dm, f.daysOfMonth, 1, 31);
  Translate(mo, f.months, 1, 12);
  Translate(dw, f.daysOfWeek, 0, 6);
  if (!Star(dm) && !Star(dw)) return Combined(when, mi, ho, dm, mo, dw);
  struct tm t;
  localtime_r(&when, &t);
  t.tm_sec = 0;
  int found = 0;
  bool wrapped = false;
  if (Nearest(f.minutes, 60, t.tm_min, &found, &wrapped)) {
    t.tm_min = found;
    if (wrapped) ++t.tm_hour;
  }
  if (Nearest(f.hours, 24, t.tm_hour, &found, &wrapped)) {
    t.tm_hour = found;
    if (wrapped) AdvanceDay(&t);
  }
  if (!Star(dm) && Nearest(f.daysOfMonth, 32, t.tm_mday, &found, &wrapped)) {
    t.tm_mday = found;
    if (wrapped) AdvanceMonth(&t);
    if (t.tm_mday > Days(t.tm_mon, t.tm_year)) {
      t.tm_mday = 1;
      AdvanceMonth(&t);
    }
  }
  if (!Star(dw) && Nearest(f.daysOfWeek, 8, t.tm_wday, &found, &wrapped)) {
    int w = found % 7;
    t.tm_mday += w < t.tm_wday ? 7 - t.tm_wday + w : w - t.tm_wday;
    if (t.tm_mday > Days(t.tm_mon, t.tm_year)) {
      t.tm_mday -= Days(t.tm_mon, t.tm_year);
      AdvanceMonth(&t);
    }
  }
  if (Nearest(f.months + 1, 12, t.tm_mon, &found, &wrapped)) {
    t.tm_mon = found;
    if (wrapped) ++t.tm_year;
  }
  return Convert(t, when - when % 60);
}

}  // namespace literal

// One random field in the forms schedules use; "*" and absent fields come often.
std::string RandomField(std::mt19937& rng, int low, int high, int starPercent, bool* absent) {
  auto pick = [&](int a, int b) { return std::uniform_int_distribution<int>(a, b)(rng); };
  *absent = pick(0, 99) < 4;
  if (pick(0, 99) < starPercent) return "*";
  switch (pick(0, 3)) {
    case 0:
      return std::to_string(pick(low, high));
    case 1:
      return std::to_string(pick(low, high)) + "," + std::to_string(pick(low, high)) + "," +
             std::to_string(pick(low, high));
    case 2:
      return "*/" + std::to_string(pick(std::max(low, 1), high));
    case 3:
    default: {
      // Mostly a <= b: a range the other way round enables nothing, and a combined search with
      // no day to find walks to its end in 2038.
      int a = pick(low, high), b = pick(low, high);
      if (pick(0, 9) != 0 && a > b) std::swap(a, b);
      std::string range = std::to_string(a) + "-" + std::to_string(b);
      return pick(0, 1) ? range : range + "/" + std::to_string(pick(1, 9));
    }
  }
}

// The moments of a year at which the zone's offset changes.
std::vector<time_t> OffsetChanges(int year) {
  struct tm first = {};
  first.tm_year = year - 1900;
  first.tm_mday = 1;
  std::vector<time_t> changes;
  for (time_t from = timegm(&first), day = 0; day < 366; ++day, from += 86400) {
    time_t lo = from, hi = from + 86400;
    if (literal::OffsetAt(lo) == literal::OffsetAt(hi)) continue;
    while (hi - lo > 1) {
      time_t mid = lo + (hi - lo) / 2;
      (literal::OffsetAt(mid) == literal::OffsetAt(lo) ? lo : hi) = mid;
    }
    changes.push_back(hi);
  }
  return changes;
}

// A moment in the second pass of a repeated hour: its reading also names an earlier moment.
bool InRepeatedReadings(time_t when) {
  struct tm t;
  localtime_r(&when, &t);
  long now = t.tm_gmtoff;
  for (time_t back = 60; back <= 3 * 3600; back += 60) {
    long before = literal::OffsetAt(when - back);
    if (before > now && back <= before - now) return true;
  }
  return false;
}

// Every result as the literal reading gives it, over random schedules in zones with and without
// daylight saving (northern, southern, a 30-minute change) from 2000 to 2037, a third of the
// starts within three hours of an offset change. The one place the agent differs is the second
// pass of a repeated hour: a schedule with every hour, searched from inside the first pass, gets
// the due time there that the literal reading, which only moves forward on the clock, passes by.
TEST_F(CronTest, EveryResultIsTheLiteralReading) {
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  EXPECT_EQ(Show(GetNextExecutionTime(Local("2017-08-12 15:20:00"), "*", "*", "2,6,27", "*", "4")),
            "2017-11-02 15:20:00 CET");
  std::mt19937 rng(20171102);
  auto pick = [&](int a, int b) { return std::uniform_int_distribution<int>(a, b)(rng); };
  int compared = 0, mended = 0;
  for (const char* zone :
       {"Europe/Berlin", "America/New_York", "Australia/Sydney", "Australia/Lord_Howe",
        "America/Santiago", "America/Sao_Paulo", "Asia/Tokyo", "UTC"}) {
    setenv("TZ", zone, 1);
    tzset();
    std::map<int, std::vector<time_t>> changesOf;
    for (int i = 0; i < 400; ++i) {
      const int year = pick(2000, 2037);
      if (!changesOf.count(year)) changesOf[year] = OffsetChanges(year);
      const std::vector<time_t>& changes = changesOf[year];
      struct tm jan = {};
      jan.tm_year = year - 1900;
      jan.tm_mday = 1;
      time_t start = timegm(&jan) + pick(0, 365 * 86400 - 1);
      if (!changes.empty() && pick(0, 2) == 0)
        start = changes[pick(0, static_cast<int>(changes.size()) - 1)] + pick(-3 * 3600, 3 * 3600);
      std::string text[5];
      bool absent[5];
      text[0] = RandomField(rng, 0, 59, 30, &absent[0]);
      text[1] = RandomField(rng, 0, 23, 50, &absent[1]);
      text[2] = RandomField(rng, 1, 31, 50, &absent[2]);
      text[3] = RandomField(rng, 1, 12, 60, &absent[3]);
      text[4] = RandomField(rng, 0, 6, 60, &absent[4]);
      const char* f[5];
      for (int k = 0; k < 5; ++k) f[k] = absent[k] ? nullptr : text[k].c_str();
      const time_t agent = GetNextExecutionTime(start, f[0], f[1], f[2], f[3], f[4]);
      const time_t expected = literal::Next(start, f[0], f[1], f[2], f[3], f[4]);
      std::string what = std::string(zone) + " from " + Show(start) + ": ";
      for (int k = 0; k < 5; ++k) what += (f[k] ? text[k] : "(absent)") + " ";
      ++compared;
      if (agent == expected) continue;
      ++mended;
      const bool everyHour = !f[1] || text[1] == "*";
      EXPECT_TRUE(everyHour && agent >= start - start % 60 && agent < expected &&
                  InRepeatedReadings(agent))
          << what << "agent " << Show(agent) << ", literal " << Show(expected);
    }
  }
  EXPECT_EQ(compared, 3200);
  EXPECT_LT(mended, 20) << "the repeated hour is a rare start";
}

TEST_F(CronTest, GetDaysOfMonth) {
  EXPECT_EQ(GetDaysOfMonth(1, 100), 29);  // 2000
  EXPECT_EQ(GetDaysOfMonth(1, 200), 28);  // 2100
  EXPECT_EQ(GetDaysOfMonth(1, 124), 29);  // 2024
  EXPECT_EQ(GetDaysOfMonth(1, 123), 28);
  EXPECT_EQ(GetDaysOfMonth(3, 124), 30);
  EXPECT_EQ(GetDaysOfMonth(11, 124), 31);
  EXPECT_EQ(GetDaysOfMonth(12, 124), 31);
  EXPECT_EQ(GetDaysOfMonth(-1, 124), 31);
}

TEST_F(CronTest, Sprintftime) {
  struct tm t = {};
  t.tm_year = 113;
  t.tm_mon = 4;
  t.tm_mday = 2;
  t.tm_hour = 10;
  t.tm_min = 30;
  char buffer[64];
  sprintftime(buffer, &t);
  EXPECT_STREQ(buffer, "2013-05-02T10:30:00");
  sprintftime(buffer, nullptr);
  EXPECT_STREQ(buffer, "<NULL>");
  t.tm_year = 2000000000;  // never more than the 20 bytes the caller promises
  memset(buffer, 'x', sizeof buffer);
  sprintftime(buffer, &t);
  EXPECT_EQ(strlen(buffer), 19u);
  EXPECT_EQ(buffer[20], 'x');
}

}  // namespace
