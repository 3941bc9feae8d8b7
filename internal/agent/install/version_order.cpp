#include "agent/install/version_order.hpp"

#include <algorithm>

namespace stv {

namespace {

// A dotted part as a decimal number without leading zeros; "" (zero) when not a number.
std::string_view numberOf(std::string_view part) {
  if (part.empty() || part.find_first_not_of("0123456789") != std::string_view::npos) return {};
  auto first = part.find_first_not_of('0');
  return first == std::string_view::npos ? std::string_view{} : part.substr(first);
}

std::string_view partAt(std::string_view v, size_t index) {
  for (size_t i = 0; i < index; ++i) {
    auto dot = v.find('.');
    if (dot == std::string_view::npos) return {};
    v.remove_prefix(dot + 1);
  }
  return v.substr(0, v.find('.'));
}

size_t partCount(std::string_view v) { return static_cast<size_t>(std::count(v.begin(), v.end(), '.')) + 1; }

// Compares two numbers written without leading zeros: -1, 0 or 1.
int compareNumbers(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

bool newer(std::string_view a, std::string_view b) {
  size_t n = std::max(partCount(a), partCount(b));
  for (size_t i = 0; i < n; ++i) {
    int c = compareNumbers(numberOf(partAt(a, i)), numberOf(partAt(b, i)));
    if (c != 0) return c > 0;
  }
  return false;
}

}  // namespace stv
