#pragma once
#include <ctime>
#include <string>

namespace stv::test {

// at as an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT"), as servers send it.
inline std::string httpDate(std::time_t at) {
  char text[64];
  std::tm tm{};
  ::gmtime_r(&at, &tm);
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return text;
}

}  // namespace stv::test
