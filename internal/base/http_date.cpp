#include "base/http_date.hpp"

#include <array>
#include <cstdio>
#include <string>

namespace stv {

std::optional<std::time_t> parseHttpDate(std::string_view value) {
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (value.size() != 29 || value.substr(3, 2) != ", " || value.substr(25) != " GMT") return std::nullopt;
  const std::string text(value);
  char month[4] = {};
  int day = 0, year = 0, hour = 0, minute = 0, second = 0, used = 0;
  if (std::sscanf(text.c_str() + 5, "%2d %3s %4d %2d:%2d:%2d%n", &day, month, &year, &hour, &minute, &second, &used) !=
          6 ||
      used != 20) {
    return std::nullopt;
  }
  int m = 0;
  while (m < 12 && std::string_view(kMonths[m]) != month) m++;
  if (m == 12 || day < 1 || day > 31 || year < 1970 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = m;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return ::timegm(&tm);
}

}  // namespace stv
