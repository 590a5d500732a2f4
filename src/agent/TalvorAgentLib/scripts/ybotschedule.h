// Cron-like schedules of the offline scripts: five field texts (minutes, hours, days of month,
// months, days of week) become a table of enabled values, and from a given moment the next
// moment at which the script is due is found, in local time, to the minute.
//
// This is not a general cron solver: the search advances each field once, from the smallest unit
// to the largest, and a larger field that moves does not reset the smaller ones to their first
// enabled value (minutes 10,40 and hours 5, at 03:20, give 05:40).
//
// Every function here is reentrant: nothing is kept between calls, and the local-time
// conversions use localtime_r, so the scheduler and the event threads may call them at once.
#pragma once

#include <stdint.h>
#include <time.h>

// One flag byte per possible value: 1 enabled, 0 not.
struct CronSchedule {
  uint8_t minutes[60];      // 0-59
  uint8_t hours[24];        // 0-23
  uint8_t daysOfMonth[32];  // 1-31; entry 0 is never set
  uint8_t months[13];       // 1 (January) - 12; entry 0 is never set
  uint8_t daysOfWeek[8];    // 0 Sunday - 6; entry 7 is never set and is read as Sunday
};

// Longest field text accepted; a longer one is refused as a bad schedule.
constexpr int kCronFieldMax = 127;

// Clears all flags. A null record is ignored.
void InittSchedule(CronSchedule* schedule);

// Sets the flags of one field from its text ("*", a list "a,b", a step "*/n", a range "a-b" or
// "a-b/s", or a single value). `flags` points at the field's first entry and must hold high + 1
// entries. Returns 1 on success, 0 for a bad field (logged).
int TranslateCronPart(const char* text, uint8_t* flags, uint8_t low, uint8_t high);

// Clears `schedule` and translates the five texts; a null text is left untranslated (all its
// flags 0). Returns 1 when every present field translated, else 0.
int TranslateCronSchedule(CronSchedule* schedule, const char* minutes, const char* hours,
                          const char* daysOfMonth, const char* months, const char* daysOfWeek);

// Days in `month` (0-11) of `year` (years since 1900); any other month gives 31.
int32_t GetDaysOfMonth(int32_t month, int32_t year);

// Finds the nearest enabled index at or after `start` among the first `end` flags, going back to
// index 0 once. Writes the index to `found` and 1 to `wrapped` when it had to go back. Returns 1
// when an enabled index was found, else 0 (also for a null pointer).
int GetNearestEnabled(const uint8_t* flags, int32_t end, uint8_t start, uint8_t* found,
                      int32_t* wrapped);

// The next due moment at or after the start of the minute that contains `when` (local time,
// seconds 0). An invalid schedule is logged and gives the current time, so such a script falls
// due at every check.
time_t GetNextExecutionTime(time_t when, const char* minutes, const char* hours,
                            const char* daysOfMonth, const char* months, const char* daysOfWeek);

// Writes `tm` as "YYYY-MM-DDTHH:MM:SS", or "<NULL>" for a null `tm`, into `buffer`, which holds
// at least 20 bytes. For log lines.
void sprintftime(char* buffer, const struct tm* tm);
