/*
 * Builds dates from calendar fields through the named built-ins, reads them back and compares them
 * with worked values, once per time zone. The fixture sets TZ, refills the function table and
 * turns UTC mode off before each test, then puts that shared state back. Dates are doubles
 * counting days; they convert through seconds since 1970, in local time unless a test switches to
 * UTC.
 */
#include "corelib/date_builtins.h"

#include <gtest/gtest.h>

#include <climits>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "core/function_table.h"
#include "core/runner_state.h"
#include "corelib/builtin_call.h"
#include "support/test_values.h"

namespace {

using namespace testvalues;
using builtincall::Call;
using builtincall::Text;

// Runs each test in one time zone, restoring the process's afterwards.
class DateBuiltinsTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    hadTz_ = tz != nullptr;
    // Copied before setenv runs, since that call may invalidate the pointer getenv returned.
    // hadTz_ keeps an unset TZ apart from an empty one.
    if (hadTz_) savedTz_ = tz;
    setenv("TZ", GetParam(), 1);
    tzset();
    Function_FreeTable();
    Date_RegisterBuiltins();
    Date_SetUTC(false);
  }
  void TearDown() override {
    Function_FreeTable();
    Date_SetUTC(false);
    if (hadTz_) setenv("TZ", savedTz_.c_str(), 1);
    else unsetenv("TZ");
    // Has to follow the restored TZ, or the C library could go on converting in the test's zone.
    tzset();
  }

  // A result of another kind fails the test but does not stop it, so the number returned then
  // means nothing. Built-ins that answer with text go through Call.
  static double N(const char* name, std::vector<double> args) {
    std::vector<RValue> values;
    for (double d : args) values.push_back(Num(d));
    const RValue result = Call(name, values);
    EXPECT_EQ(result.kind, kValueNumber) << name;
    return result.real;
  }
  static double Create(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    return N("date_create_datetime", {double(y), double(mo), double(d), double(h), double(mi), double(s)});
  }
  // Year, month and day of a date, as "Y-M-D".
  static std::string Ymd(double date) {
    return std::to_string(int(N("date_get_year", {date}))) + "-" + std::to_string(int(N("date_get_month", {date}))) +
           "-" + std::to_string(int(N("date_get_day", {date})));
  }

 private:
  bool hadTz_ = false;
  std::string savedTz_;
};

TEST_P(DateBuiltinsTest, CreateCarriesFieldsAndReadsBack) {
  const double date = Create(2024, 2, 30, 13, 45, 10);
  EXPECT_EQ(Ymd(date), "2024-3-1");
  EXPECT_EQ(N("date_get_hour", {date}), 13);
  EXPECT_EQ(N("date_get_minute", {date}), 45);
  EXPECT_EQ(N("date_get_second", {date}), 10);
  EXPECT_EQ(N("date_get_weekday", {date}), 5);  // a Friday
  // The month moves first and the day then carries: 31 February 2023 is three days past the 28th,
  // so 3 March.
  EXPECT_EQ(Ymd(N("date_inc_month", {Create(2023, 1, 31), 1})), "2023-3-3");
  EXPECT_EQ(Ymd(N("date_inc_week", {Create(2023, 12, 28), 1})), "2024-1-4");
  EXPECT_EQ(Ymd(N("date_inc_year", {Create(2024, 2, 29), 1})), "2025-3-1");
  // Local noon on a summer day survives the round trip through seconds.
  const double summer = Create(2023, 7, 15, 12, 0, 0);
  EXPECT_EQ(N("date_get_hour", {summer}), 12);
  // 180 days on is 11 January, after summer time has ended in New York and Berlin. Adding 180
  // times 86400 seconds would read 11 there, so the day field must move instead.
  EXPECT_EQ(N("date_get_hour", {N("date_inc_day", {summer, 180})}), 12);
}

int64_t g_fakeNow = 0;
int64_t FakeNow() { return g_fakeNow; }

TEST_P(DateBuiltinsTest, CurrentMomentReadsBackTheCurrentSecond) {
  struct tm utc{};
  utc.tm_year = 123;
  utc.tm_mon = 6;
  utc.tm_mday = 15;
  utc.tm_hour = 12;
  utc.tm_min = 34;
  utc.tm_sec = 56;
  // The fields mean 15 July 2023 in UTC. The zones used here differ by whole hours, so minute and
  // second read the same in each, while the hour would not.
  g_fakeNow = timegm(&utc);
  Date_SetWallClock(FakeNow);
  const double now = N("date_current_datetime", {});
  EXPECT_EQ(N("date_get_second", {now}), 56);
  EXPECT_EQ(N("date_get_minute", {now}), 34);
  EXPECT_EQ(N("date_is_today", {now}), 1);
  EXPECT_EQ(N("date_is_today", {now - 400}), 0);
  EXPECT_EQ(N("date_is_today", {N("date_inc_year", {now, -1})}), 0);
  // TearDown does not touch the clock hook, so it is cleared here.
  Date_SetWallClock(nullptr);
}

TEST_P(DateBuiltinsTest, ValidityIsCheckedWithoutConverting) {
  struct Case {
    std::vector<double> fields;
    double expected;
  };
  // Nothing carries here, unlike in date_create_datetime: hour 24 and month 13 are refused, as are
  // years before 1970.
  const Case cases[] = {
      {{2023, 2, 29, 0, 0, 0}, 0}, {{2024, 2, 29, 0, 0, 0}, 1}, {{1969, 1, 1, 0, 0, 0}, 0},
      {{2024, 1, 1, 24, 0, 0}, 0}, {{2024, 1, 1, -1, 0, 0}, 0}, {{2024, 12, 31, 23, 59, 59}, 1},
      {{1900, 2, 29, 0, 0, 0}, 0}, {{2000, 2, 29, 0, 0, 0}, 1}, {{2024, 13, 1, 0, 0, 0}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(N("date_valid_datetime", c.fields), c.expected) << c.fields[0];
}

TEST_P(DateBuiltinsTest, YearPositionGetters) {
  EXPECT_EQ(N("date_get_week", {Create(2023, 1, 1)}), 0);
  EXPECT_EQ(N("date_get_week", {Create(2023, 1, 6)}), 0);
  // The results fit the one-based day of the year divided by 7: 6 / 7 gives 0 and 7 / 7 gives 1,
  // so week 0 has six days.
  EXPECT_EQ(N("date_get_week", {Create(2023, 1, 7)}), 1);
  EXPECT_EQ(N("date_get_day_of_year", {Create(2023, 1, 1)}), 1);
  EXPECT_EQ(N("date_get_day_of_year", {Create(2024, 12, 31)}), 366);
  EXPECT_EQ(N("date_get_hour_of_year", {Create(2023, 1, 1, 5, 30)}), 5);
  EXPECT_EQ(N("date_get_minute_of_year", {Create(2023, 1, 2, 0, 1)}), 1441);
  EXPECT_EQ(N("date_get_second_of_year", {Create(2023, 1, 1, 0, 0, 7)}), 7);
  EXPECT_EQ(N("date_days_in_month", {Create(2024, 2, 10)}), 29);
  EXPECT_EQ(N("date_days_in_year", {Create(2023, 6, 1)}), 365);
  EXPECT_EQ(N("date_leap_year", {Create(2024, 6, 1)}), 1);
  EXPECT_EQ(Date_SecondsOfYear(-1, 3, 1, 0, 0, 0), 0);
}

TEST_P(DateBuiltinsTest, WindowEdgesFailQuietly) {
  struct Case {
    const char* name;
    double expected;
  };
  // 30 December 1899, NaN and a date after 3000 all lie outside the window.
  for (double date : {0.0, std::nan(""), 500000.0}) {
    // The failure value depends on the built-in: -1, 0, or for the year length 365, as in a common
    // year.
    const Case cases[] = {{"date_get_year", -1}, {"date_get_week", -1},       {"date_get_day_of_year", 0},
                          {"date_days_in_year", 365}, {"date_days_in_month", 0}, {"date_leap_year", 0},
                          {"date_date_of", -1},  {"date_time_of", -1}};
    for (const Case& c : cases) EXPECT_EQ(N(c.name, {date}), c.expected) << c.name << " " << date;
    const RValue text = Call("date_date_string", {Num(date)});
    EXPECT_EQ(Text(text), "invalid time");
  }
  // The last second of 3000 in UTC converts; the next one does not.
  Date_SetUTC(true);
  const double last = Date_FromSeconds(kDateLastSecond);
  EXPECT_EQ(N("date_get_year", {last}), 3000);
  EXPECT_EQ(N("date_get_year", {Date_FromSeconds(kDateLastSecond + 1)}), -1);
  EXPECT_EQ(N("date_get_year", {kDateUnixEpoch}), 1970);
}

TEST_P(DateBuiltinsTest, ExtremeAmountsLeaveTheWindowOrCarryIntoLargerFields) {
  const double base = Create(2000, 6, 15, 12, 30, 30);
  const struct {
    const char* name;
    double amount;
  } outside[] = {
      {"date_inc_year", 2147483647},  {"date_inc_year", -2147483648.0}, {"date_inc_month", 2147483647},
      {"date_inc_month", -2147483648.0}, {"date_inc_week", 2147483647}, {"date_inc_week", -2147483648.0},
      {"date_inc_day", 2147483647},   {"date_inc_hour", 2147483647},    {"date_inc_minute", -2147483648.0},
  };
  // Even minutes reach far enough: 2147483648 of them is about 4083 years. Failure here is -1,
  // while a failed date_create_datetime gives 0.
  for (const auto& row : outside) EXPECT_EQ(N(row.name, {base, row.amount}), -1) << row.name << " " << row.amount;
  // 2147483647 seconds (about 68 years) past a time with 30 seconds lands in
  // 2068, although the second field alone cannot hold the sum.
  Date_SetUTC(true);
  // Made again in UTC so no zone shift enters the exact comparison. It is 961072230 seconds;
  // adding 2147483647 gives 3108555877, which needs the 64-bit variable.
  const double utcBase = Create(2000, 6, 15, 12, 30, 30);
  int64_t seconds = 0;
  ASSERT_TRUE(Date_ToSeconds(utcBase, &seconds));
  EXPECT_EQ(N("date_inc_second", {utcBase, 2147483647}), Date_FromSeconds(seconds + 2147483647));
  EXPECT_EQ(N("date_inc_second", {utcBase, -2147483648.0}), -1);  // before 1970
}

TEST_P(DateBuiltinsTest, CreateBeforeTheWindowRaises) {
  Date_SetUTC(true);
  RaisedCapture raised;
  EXPECT_EQ(Create(1969, 12, 31), 0);
  ASSERT_EQ(raised.messages.size(), 1u);
  EXPECT_EQ(raised.messages[0], "invalid date conversion - dates earlier than 1 Jan 1970 will be incorrect");
  // A created date lies half a second into its second, so a tiny rounding loss in the double still
  // truncates to the intended one.
  EXPECT_EQ(Create(1970, 1, 1), kDateUnixEpoch + 0.5 / 86400);
  // The lowest year and month have nothing below them: the date is simply
  // outside the window, without a wrapped field.
  EXPECT_EQ(Create(2000, INT32_MIN, 1), 0);
  EXPECT_EQ(Create(INT32_MIN, 1, 1), 0);  // taken as 1900
  EXPECT_EQ(raised.messages.size(), 3u);
}

TEST_P(DateBuiltinsTest, ComparisonsAndSpans) {
  // Whole stored days are compared, not local ones: 45000.1 is 02:24 UTC, still the previous
  // evening in New York, yet it equals 45000.9.
  EXPECT_EQ(N("date_compare_date", {45000.1, 45000.9}), 0);
  EXPECT_EQ(N("date_compare_datetime", {45000.1, 45000.9}), -1);
  EXPECT_EQ(N("date_compare_datetime", {std::nan(""), 1}), -1);
  EXPECT_EQ(N("date_compare_time", {Create(2020, 1, 1, 10), Create(2023, 5, 5, 9)}), 1);
  EXPECT_EQ(N("date_day_span", {45000.5, 45010.5}), N("date_day_span", {45010.5, 45000.5}));
  EXPECT_DOUBLE_EQ(N("date_week_span", {45000, 45014}), 2);
  // A month is a fixed 365.25 / 12 = 30.4375 days here, whatever the calendar says.
  EXPECT_DOUBLE_EQ(N("date_month_span", {45000, 45000 + 365.25}), 12);
  EXPECT_DOUBLE_EQ(N("date_hour_span", {45000, 45000.5}), 12);
}

TEST_P(DateBuiltinsTest, TimezoneSwitchChangesConversionsOnly) {
  EXPECT_EQ(N("date_get_timezone", {}), 0);
  EXPECT_EQ(N("date_set_timezone", {2}), 0);
  // The 2 reads back as 1, so the setting is an on/off switch for UTC.
  EXPECT_EQ(N("date_get_timezone", {}), 1);
  const double utcMidnight = Create(2023, 7, 1);
  EXPECT_EQ(N("date_get_hour", {utcMidnight}), 0);
  N("date_set_timezone", {0});
  // The same stored date read in local time: the zone's offset from UTC.
  struct tm fields;
  // Stored dates count from UTC, so days since kDateUnixEpoch times 86400 give a time_t. The
  // expected hour is 20 in New York, on 30 June, and 2 in Berlin.
  time_t t = static_cast<time_t>((utcMidnight - kDateUnixEpoch) * 86400);
  localtime_r(&t, &fields);
  EXPECT_EQ(N("date_get_hour", {utcMidnight}), fields.tm_hour);
  EXPECT_EQ(N("date_time_of", {Create(2023, 7, 1, 6, 30)}), Create(1970, 1, 1, 6, 30));
  EXPECT_EQ(N("date_date_of", {Create(2023, 7, 1, 6, 30)}), Create(2023, 7, 1));
}

// One zone at UTC, one behind it and one ahead, the last two with summer time, so an offset
// applied the wrong way shows.
INSTANTIATE_TEST_SUITE_P(Zones, DateBuiltinsTest, ::testing::Values("UTC", "America/New_York", "Europe/Berlin"));

}  // namespace
