#include "manifest/timestamp.h"

#include <chrono>

#include <fmt/format.h>

namespace mosaicor {
namespace {

constexpr int64_t kSecondsPerDay = 86400;
// The Gregorian calendar repeats every 400 years, which hold exactly this
// many days.
constexpr int64_t kDaysPer400Years = 146097;

bool is_leap_year(int64_t year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

}  // namespace

std::string iso_8601_from_seconds(int64_t seconds_since_epoch) {
  const int64_t seconds = seconds_since_epoch < 0 ? 0 : seconds_since_epoch;
  int64_t days = seconds / kSecondsPerDay;

  // Whole 400-year cycles first, so that a far-future clock does not walk
  // year by year; the result is the same as the walk alone.
  int64_t year = 1970 + 400 * (days / kDaysPer400Years);
  days %= kDaysPer400Years;
  for (;;) {
    const int64_t year_length = is_leap_year(year) ? 366 : 365;
    if (days < year_length) break;
    days -= year_length;
    ++year;
  }

  const int month_lengths[12] = {31, is_leap_year(year) ? 29 : 28, 31, 30, 31, 30,
                                 31, 31, 30, 31, 30, 31};
  int month = 0;
  while (days >= month_lengths[month]) {
    days -= month_lengths[month];
    ++month;
  }

  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, month + 1, days + 1,
                     (seconds / 3600) % 24, (seconds / 60) % 60, seconds % 60);
}

std::string iso_8601_now() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return iso_8601_from_seconds(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

}  // namespace mosaicor
