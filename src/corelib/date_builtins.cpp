// Date and time built-ins and the calendar conversions under the zone switch.
#include "corelib/date_builtins.h"

#include <locale.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/arg_getters.h"
#include "core/error.h"
#include "core/function_table.h"
#include "core/runner_state.h"
#include "corelib/builtin_values.h"

namespace {

constexpr int32_t kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// The span factors, as reals.
constexpr double kYearsPerDay = 1.0 / 365.25;
constexpr double kMonthsPerDay = 12.0 / 365.25;
constexpr double kWeeksPerDay = 1.0 / 7.0;

// Dates further than this many days from 1970 convert to nothing: far beyond
// the window and still well inside int64 seconds.
constexpr double kDateDaysLimit = 1e9;

// Text form buffer of the locale formats.
constexpr size_t kDateTextBytes = 1024;

void SetReal(RValue& result, double d) { RValue_SetReal(&result, d); }

double DateArg(RValue* args, int32_t argc, int32_t i) { return i < argc ? Arg_GetReal(args, i) : 0.0; }
int32_t IntArg(RValue* args, int32_t argc, int32_t i) { return i < argc ? Arg_GetInt32(args, i) : 0; }

// The fields of a date argument; false when the date does not convert.
bool Fields(RValue* args, int32_t argc, int32_t i, struct tm* fields) {
  int64_t seconds = 0;
  return Date_ToSeconds(DateArg(args, argc, i), &seconds) && Date_SecondsToFields(seconds, fields);
}

// The adjusted fields back to a date; -1 when the inverse conversion fails.
double FieldsToDate(struct tm* fields) {
  fields->tm_isdst = -1;
  const int64_t seconds = Date_FieldsToSeconds(fields);
  return seconds < 0 ? -1.0 : Date_FromSeconds(seconds);
}

int CompareNumbers(double a, double b) {
  if (a == b) return 0;
  return a > b ? 1 : -1;
}

locale_t TimeLocale() {
  static locale_t locale = [] {
    locale_t user = newlocale(LC_TIME_MASK, "", static_cast<locale_t>(0));
    return user != static_cast<locale_t>(0) ? user : newlocale(LC_TIME_MASK, "C", static_cast<locale_t>(0));
  }();
  return locale;
}

}  // namespace

// ===========================================================================
// Conversions
// ===========================================================================

void Date_SetUTC(bool utc) { g_DateUseUTC = utc; }
bool Date_IsUTC() { return g_DateUseUTC; }

bool Date_SecondsToFields(int64_t seconds, struct tm* fields) {
  if (seconds < 0 || seconds > kDateLastSecond) return false;
  const time_t t = static_cast<time_t>(seconds);
  return (g_DateUseUTC ? gmtime_r(&t, fields) : localtime_r(&t, fields)) != nullptr;
}

int64_t Date_FieldsToSeconds(struct tm* fields) {
  // The C library accepts times before 1970 and far after 3000: the window is
  // checked on the result, not left to it.
  const time_t t = g_DateUseUTC ? timegm(fields) : mktime(fields);
  const int64_t seconds = static_cast<int64_t>(t);
  if (seconds < 0 || seconds > kDateLastSecond) return -1;
  return seconds;
}

bool Date_ToSeconds(double date, int64_t* seconds) {
  const double days = date - kDateUnixEpoch;
  if (!(std::fabs(days) < kDateDaysLimit)) return false;
  *seconds = static_cast<int64_t>(days * kSecondsPerDay);
  return true;
}

double Date_FromSeconds(int64_t seconds) {
  return (static_cast<double>(seconds) + 0.5) / kSecondsPerDay + kDateUnixEpoch;
}

bool Date_IsLeapYear(int32_t year) { return year % 4 == 0 && (year % 400 == 0 || year % 100 != 0); }

int32_t Date_DaysInMonth(int32_t year, int32_t month) {
  if (month < 1 || month > 12) return 0;
  return month == 2 && Date_IsLeapYear(year) ? 29 : kMonthDays[month - 1];
}

int64_t Date_SecondsOfYear(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute, int32_t second) {
  if (year < 0) return 0;
  int64_t days = 0;
  for (int32_t m = 1; m < month && m <= 12; ++m) days += Date_DaysInMonth(year, m);
  return (days + day - 1) * 86400 + int64_t{hour} * 3600 + int64_t{minute} * 60 + second;
}

namespace {

int64_t SecondsOfYear(const struct tm& f, int32_t dayShift) {
  return Date_SecondsOfYear(f.tm_year + 1900, f.tm_mon + 1, f.tm_mday + dayShift, f.tm_hour, f.tm_min, f.tm_sec);
}

}  // namespace

// ===========================================================================
// Built-ins
// ===========================================================================

void F_DateCurrentDatetime(RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
  SetReal(result, Date_FromSeconds(Date_WallClockSeconds()));
}

void F_DateCreateDatetime(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  struct tm fields;
  std::memset(&fields, 0, sizeof(fields));
  // Worked in 64 bits: the lowest year or month has nothing below it. A month
  // that far out makes a date outside the window, which the conversion refuses.
  const int64_t year = IntArg(args, argc, 0);
  fields.tm_year = int32_t(std::max<int64_t>(year - 1900, 0));
  fields.tm_mon = int32_t(std::max<int64_t>(int64_t(IntArg(args, argc, 1)) - 1, INT32_MIN));
  fields.tm_mday = IntArg(args, argc, 2);
  fields.tm_hour = IntArg(args, argc, 3);
  fields.tm_min = IntArg(args, argc, 4);
  fields.tm_sec = IntArg(args, argc, 5);
  fields.tm_isdst = -1;
  const int64_t seconds = Date_FieldsToSeconds(&fields);
  if (seconds < 0) {
    SetReal(result, 0);
    Error_Raise("invalid date conversion - dates earlier than 1 Jan 1970 will be incorrect");
    return;
  }
  SetReal(result, Date_FromSeconds(seconds));
}

void F_DateValidDatetime(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  const int32_t year = IntArg(args, argc, 0);
  const int32_t month = IntArg(args, argc, 1);
  const int32_t day = IntArg(args, argc, 2);
  const int32_t hour = IntArg(args, argc, 3);
  const int32_t minute = IntArg(args, argc, 4);
  const int32_t second = IntArg(args, argc, 5);
  const bool valid = year >= 1970 && month >= 1 && month <= 12 && day >= 1 && day <= Date_DaysInMonth(year, month) &&
                     hour >= 0 && hour <= 23 && minute >= 0 && minute <= 59 && second >= 0 && second <= 59;
  SetReal(result, valid ? 1 : 0);
}

namespace {

// Beyond this many days from a date in the window, a result is outside it
// (the window spans about 376,000 days); well inside an int.
constexpr int64_t kDateIncDaysLimit = 1000000;

// Carries what a field holds beyond its unit into the next larger field, in 64
// bits: the calendar conversion would carry the same, but only within an int.
void Carry(int64_t* field, int64_t* next, int64_t unit) {
  int64_t quotient = *field / unit;
  int64_t rest = *field % unit;
  if (rest < 0) {
    rest += unit;
    --quotient;
  }
  *field = rest;
  *next += quotient;
}

// Raises one field (a pointer into the copy below) by amount: the sum is taken
// in 64 bits and carried into larger fields, so that extreme amounts either land
// in the window or give -1 without overflowing.
double IncreasedDate(struct tm* fields, int tm::*field, int64_t amount) {
  int64_t sec = fields->tm_sec, min = fields->tm_min, hour = fields->tm_hour, mday = fields->tm_mday;
  int64_t mon = fields->tm_mon, year = fields->tm_year;
  int64_t* target = field == &tm::tm_sec    ? &sec
                    : field == &tm::tm_min  ? &min
                    : field == &tm::tm_hour ? &hour
                    : field == &tm::tm_mday ? &mday
                    : field == &tm::tm_mon  ? &mon
                                            : &year;
  *target += amount;
  Carry(&sec, &min, 60);
  Carry(&min, &hour, 60);
  Carry(&hour, &mday, 24);
  Carry(&mon, &year, 12);
  // Years beyond the window by far, or days no month carry could bring back.
  if (std::llabs(mday) > kDateIncDaysLimit || std::llabs(year) > kDateIncDaysLimit) return -1.0;
  fields->tm_sec = static_cast<int>(sec);
  fields->tm_min = static_cast<int>(min);
  fields->tm_hour = static_cast<int>(hour);
  fields->tm_mday = static_cast<int>(mday);
  fields->tm_mon = static_cast<int>(mon);
  fields->tm_year = static_cast<int>(year);
  return FieldsToDate(fields);
}

// The date_inc_ family: one field raised by amount times its factor. A date or
// a result outside the window gives -1.
template <int tm::*Field, int Factor>
void IncField(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  struct tm fields;
  if (!Fields(args, argc, 0, &fields)) {
    SetReal(result, -1);
    return;
  }
  SetReal(result, IncreasedDate(&fields, Field, int64_t{IntArg(args, argc, 1)} * Factor));
}

// Getters of one field: the value plus an offset, or `failure`.
template <int tm::*Field, int Offset>
void GetField(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  struct tm fields;
  SetReal(result, Fields(args, argc, 0, &fields) ? fields.*Field + Offset : -1);
}

void GetWeek(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  struct tm f;
  SetReal(result, Fields(args, argc, 0, &f) ? static_cast<double>(SecondsOfYear(f, 1) / 86400 / 7) : -1);
}

void GetDayOfYear(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  struct tm f;
  SetReal(result, Fields(args, argc, 0, &f) ? static_cast<double>(SecondsOfYear(f, 1) / 86400) : 0);
}

template <int Divisor>
void GetOfYear(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  struct tm f;
  SetReal(result, Fields(args, argc, 0, &f) ? static_cast<double>(SecondsOfYear(f, 0) / Divisor) : 0);
}

template <const double* Factor>
void Span(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  SetReal(result, std::fabs(DateArg(args, argc, 0) - DateArg(args, argc, 1)) * *Factor);
}

constexpr double kOne = 1.0;
constexpr double kHours = 24.0;
constexpr double kMinutes = 1440.0;
constexpr double kSeconds = 86400.0;

void CompareDatetime(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  SetReal(result, CompareNumbers(DateArg(args, argc, 0), DateArg(args, argc, 1)));
}

void CompareDate(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  SetReal(result, CompareNumbers(IntArg(args, argc, 0), IntArg(args, argc, 1)));
}

// A date that does not convert has no time of day: it compares as -1 seconds,
// before every real time.
void CompareTime(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  double seconds[2];
  for (int32_t i = 0; i < 2; ++i) {
    struct tm f;
    seconds[i] = Fields(args, argc, i, &f) ? f.tm_hour * 3600 + f.tm_min * 60 + f.tm_sec : -1;
  }
  SetReal(result, CompareNumbers(seconds[0], seconds[1]));
}

void DateOf(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  struct tm f;
  if (!Fields(args, argc, 0, &f)) {
    SetReal(result, -1);
    return;
  }
  f.tm_hour = f.tm_min = f.tm_sec = 0;
  SetReal(result, FieldsToDate(&f));
}

void TimeOf(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  struct tm f;
  if (!Fields(args, argc, 0, &f)) {
    SetReal(result, -1);
    return;
  }
  f.tm_year = 70;
  f.tm_mon = 0;
  f.tm_mday = 1;
  f.tm_wday = 4;  // 1 January 1970 was a Thursday
  f.tm_yday = 0;
  SetReal(result, FieldsToDate(&f));
}

template <const char* Format>
void DateText(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  struct tm f;
  char buffer[kDateTextBytes];
  size_t n = 0;
  if (Fields(args, argc, 0, &f)) n = strftime_l(buffer, sizeof(buffer), Format, &f, TimeLocale());
  if (n == 0) {
    Result_SetText(result, "invalid time", 12);
    return;
  }
  Result_SetText(result, buffer, n);
}

constexpr char kFormatDateTime[] = "%c";
constexpr char kFormatDate[] = "%x";
constexpr char kFormatTime[] = "%X";

void DaysInMonth(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  struct tm f;
  SetReal(result, Fields(args, argc, 0, &f) ? Date_DaysInMonth(f.tm_year + 1900, f.tm_mon + 1) : 0);
}

void DaysInYear(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  struct tm f;
  SetReal(result, Fields(args, argc, 0, &f) && Date_IsLeapYear(f.tm_year + 1900) ? 366 : 365);
}

void LeapYear(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  struct tm f;
  SetReal(result, Fields(args, argc, 0, &f) && Date_IsLeapYear(f.tm_year + 1900) ? 1 : 0);
}

void IsToday(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  struct tm f;
  if (!Fields(args, argc, 0, &f)) {
    SetReal(result, 0);
    return;
  }
  struct tm now;
  if (!Date_SecondsToFields(Date_WallClockSeconds(), &now)) {
    SetReal(result, 0);
    return;
  }
  SetReal(result, f.tm_year == now.tm_year && f.tm_mon == now.tm_mon && f.tm_yday == now.tm_yday ? 1 : 0);
}

}  // namespace

void F_DateSetTimezone(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  Date_SetUTC(IntArg(args, argc, 0) != 0);
  SetReal(result, 0);
}

void F_DateGetTimezone(RValue& result, CInstance*, CInstance*, int32_t, RValue*) { SetReal(result, g_DateUseUTC ? 1 : 0); }

// ===========================================================================
// Registration
// ===========================================================================

namespace {

struct DateBuiltinRow {
  const char* name;
  BuiltinRoutine routine;
  int32_t argumentCount;
};

constexpr int kDays = 1;
constexpr int kWeek = 7;

const DateBuiltinRow kDateBuiltins[] = {
    {"date_current_datetime", F_DateCurrentDatetime, 0},
    {"date_create_datetime", F_DateCreateDatetime, 6},
    {"date_valid_datetime", F_DateValidDatetime, 6},
    {"date_inc_year", IncField<&tm::tm_year, kDays>, 2},
    {"date_inc_month", IncField<&tm::tm_mon, kDays>, 2},
    {"date_inc_week", IncField<&tm::tm_mday, kWeek>, 2},
    {"date_inc_day", IncField<&tm::tm_mday, kDays>, 2},
    {"date_inc_hour", IncField<&tm::tm_hour, kDays>, 2},
    {"date_inc_minute", IncField<&tm::tm_min, kDays>, 2},
    {"date_inc_second", IncField<&tm::tm_sec, kDays>, 2},
    {"date_get_year", GetField<&tm::tm_year, 1900>, 1},
    {"date_get_month", GetField<&tm::tm_mon, 1>, 1},
    {"date_get_week", GetWeek, 1},
    {"date_get_day", GetField<&tm::tm_mday, 0>, 1},
    {"date_get_hour", GetField<&tm::tm_hour, 0>, 1},
    {"date_get_minute", GetField<&tm::tm_min, 0>, 1},
    {"date_get_second", GetField<&tm::tm_sec, 0>, 1},
    {"date_get_weekday", GetField<&tm::tm_wday, 0>, 1},
    {"date_get_day_of_year", GetDayOfYear, 1},
    {"date_get_hour_of_year", GetOfYear<3600>, 1},
    {"date_get_minute_of_year", GetOfYear<60>, 1},
    {"date_get_second_of_year", GetOfYear<1>, 1},
    {"date_year_span", Span<&kYearsPerDay>, 2},
    {"date_month_span", Span<&kMonthsPerDay>, 2},
    {"date_week_span", Span<&kWeeksPerDay>, 2},
    {"date_day_span", Span<&kOne>, 2},
    {"date_hour_span", Span<&kHours>, 2},
    {"date_minute_span", Span<&kMinutes>, 2},
    {"date_second_span", Span<&kSeconds>, 2},
    {"date_compare_datetime", CompareDatetime, 2},
    {"date_compare_date", CompareDate, 2},
    {"date_compare_time", CompareTime, 2},
    {"date_date_of", DateOf, 1},
    {"date_time_of", TimeOf, 1},
    {"date_datetime_string", DateText<kFormatDateTime>, 1},
    {"date_date_string", DateText<kFormatDate>, 1},
    {"date_time_string", DateText<kFormatTime>, 1},
    {"date_days_in_month", DaysInMonth, 1},
    {"date_days_in_year", DaysInYear, 1},
    {"date_leap_year", LeapYear, 1},
    {"date_is_today", IsToday, 1},
    {"date_set_timezone", F_DateSetTimezone, 1},
    {"date_get_timezone", F_DateGetTimezone, 0},
};

}  // namespace

void Date_RegisterBuiltins() {
  for (const DateBuiltinRow& row : kDateBuiltins) Function_Add(row.name, row.routine, row.argumentCount, 0);
}
