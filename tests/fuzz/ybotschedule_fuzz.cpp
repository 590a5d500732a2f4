// libFuzzer target for the cron schedule texts: any five field texts (each possibly absent) and
// any start moment translate without touching a flag outside the field's range, and the next
// due moment of a valid schedule is found in bounded time, on a whole minute, never before the
// start of the minute it was asked from.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdint.h>
#include <stdlib.h>
#include <time.h>

#include <string>

#include "fuzz_check.h"
#include "fuzz_root.h"
#include "scripts/ybotschedule.h"

namespace {

struct Field {
  uint8_t low, high;
};
constexpr Field kFields[5] = {{0, 59}, {0, 23}, {1, 31}, {1, 12}, {0, 6}};

void CheckPart(const std::string& text, Field field) {
  uint8_t flags[256] = {};
  TranslateCronPart(text.c_str(), flags, field.low, field.high);
  for (int i = 0; i < 256; ++i) Check(!flags[i] || (i >= field.low && i <= field.high));
}

}  // namespace

// The schedule logs what it refuses: into a private root, never the real data folder.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzPrivateRoot();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool zoneSet = [] {
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    return true;
  }();
  (void)zoneSet;
  FuzzedDataProvider input(data, size);
  // 1971 to 2037: whole-minute offsets in this zone, and below the year the search stops at.
  time_t when = input.ConsumeIntegralInRange<int64_t>(31536000, 2145916800);
  std::string texts[5];
  const char* fields[5];
  for (int i = 0; i < 5; ++i) {
    bool present = input.ConsumeBool();
    texts[i] = input.ConsumeRandomLengthString(160);
    fields[i] = present ? texts[i].c_str() : nullptr;
    if (present) CheckPart(texts[i], kFields[i]);
  }
  CronSchedule schedule;
  bool valid =
      TranslateCronSchedule(&schedule, fields[0], fields[1], fields[2], fields[3], fields[4]);
  time_t next = GetNextExecutionTime(when, fields[0], fields[1], fields[2], fields[3], fields[4]);
  if (valid) {
    Check(next >= when - when % 60);
    Check(next % 60 == 0);
  }
  return 0;
}
