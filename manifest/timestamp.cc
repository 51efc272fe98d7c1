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

std::string iso_8601_now() { return iso_8601_from_seconds(seconds_now()); }

int64_t seconds_now() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::seconds>(now).count();
}

std::optional<int64_t> seconds_from_iso_8601(std::string_view text) {
  static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:ddZ";
  if (text.size() != kShape.size()) return std::nullopt;
  for (size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) return std::nullopt;
  }
  auto number = [text](size_t at, size_t length) {
    int64_t value = 0;
    for (size_t i = at; i < at + length; ++i) value = value * 10 + (text[i] - '0');
    return value;
  };
  const int64_t year = number(0, 4);
  if (year < 1970) return std::nullopt;
  // Days from 1970 by std::chrono's civil calendar; a date or time that does
  // not exist does not render back to the same text.
  const std::chrono::year_month_day date{std::chrono::year(static_cast<int>(year)),
                                         std::chrono::month(static_cast<unsigned>(number(5, 2))),
                                         std::chrono::day(static_cast<unsigned>(number(8, 2)))};
  if (!date.ok()) return std::nullopt;
  const int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
  const int64_t seconds =
      days * kSecondsPerDay + number(11, 2) * 3600 + number(14, 2) * 60 + number(17, 2);
  if (iso_8601_from_seconds(seconds) != text) return std::nullopt;
  return seconds;
}

}  // namespace mosaicor
