// Date and time built-ins. Scripts keep a date as a real counting days since
// 30 December 1899 00:00 (25569 is 1 January 1970), with the fraction as the
// time of day; underneath, dates convert to whole seconds since 1970 UTC and
// from there to calendar fields, in local time or in UTC by one process-wide
// switch (local at start). Conversions cover 1 January 1970 00:00:00 UTC to
// 31 December 3000 23:59:59 UTC only: outside that window the forward
// conversion gives no fields and the inverse gives -1, whatever the C library
// would accept.
//
// The switch itself (g_DateUseUTC), the wall clock and Date_CurrentTime, which
// the built-in variables current_year .. current_second read, live with the
// runner state (core/runner_state.h). Registered by Misc_RegisterBuiltins. Main
// thread only.
#pragma once

#include <ctime>
#include <cstdint>

#include "core/rvalue.h"

class CInstance;

// Days from 30 December 1899 to 1 January 1970.
constexpr double kDateUnixEpoch = 25569.0;
constexpr double kSecondsPerDay = 86400.0;
// The last second the conversions accept: 3000-12-31 23:59:59 UTC.
constexpr int64_t kDateLastSecond = 32535215999;

// Registers the 43 date_ built-ins in their documented order.
void Date_RegisterBuiltins();

// The time-zone switch (g_DateUseUTC): true selects UTC, false local time.
void Date_SetUTC(bool utc);
bool Date_IsUTC();

// Seconds since 1970 UTC to calendar fields under the switch; false outside the
// window.
bool Date_SecondsToFields(int64_t seconds, struct tm* fields);
// Calendar fields (carried over when out of range) to seconds under the switch;
// -1 when the result lies outside the window.
int64_t Date_FieldsToSeconds(struct tm* fields);
// A date to seconds (truncated toward zero); false for NaN and dates far
// outside any window.
bool Date_ToSeconds(double date, int64_t* seconds);
// Seconds to a date: (t + 0.5) / 86400 + 25569, so truncating back gives t.
double Date_FromSeconds(int64_t seconds);

// Whole seconds from 1 January 00:00 of `year` to the given month (from 1),
// day, hour, minute and second; 0 for a negative year.
int64_t Date_SecondsOfYear(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute, int32_t second);
// Leap year: divisible by 4, and by 400 or not by 100.
bool Date_IsLeapYear(int32_t year);
// Days of month (1 to 12) in year.
int32_t Date_DaysInMonth(int32_t year, int32_t month);

#define DATE_BUILTIN(name) void name(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args)
DATE_BUILTIN(F_DateCurrentDatetime);
DATE_BUILTIN(F_DateCreateDatetime);
DATE_BUILTIN(F_DateValidDatetime);
DATE_BUILTIN(F_DateSetTimezone);
DATE_BUILTIN(F_DateGetTimezone);
#undef DATE_BUILTIN
