/*
 * Words the refusal for a wrong clock: the offset's size picks the unit and its sign the
 * direction, while an unknown offset or one under a minute gives a sentence without figures.
 */
#include "agent/transfer/clock_refusal.hpp"

#include <fmt/format.h>

#include <cstdlib>

namespace stv {

namespace {

// Rounded to the largest unit that fits at least once, as a person says it.
std::string roughly(std::int64_t seconds) {
  const struct {
    std::int64_t size;
    const char* one;
    const char* many;
  } units[] = {{86400, "day", "days"}, {3600, "hour", "hours"}, {60, "minute", "minutes"}};
  for (const auto& u : units) {
    if (seconds >= u.size) {
      // Adding half a unit rounds to the nearest: 5400 seconds give (5400 + 1800) / 3600 = 2
      // hours, and 86399 give 24 hours, not 1 day.
      const std::int64_t n = (seconds + u.size / 2) / u.size;
      return fmt::format("{} {}", n, n == 1 ? u.one : u.many);
    }
  }
  return fmt::format("{} seconds", seconds);
}

}  // namespace

std::string clockRefusal(std::optional<std::int64_t> ahead) {
  const std::string fix = " Set the correct date and time on this Mac; Stavenor then goes on by itself.";
  if (!ahead || std::abs(*ahead) < 60)
    return "The cloud storage refuses this computer because its clock is wrong." + fix;
  return fmt::format("The cloud storage refuses this computer because its clock is {} {}.{}", roughly(std::abs(*ahead)),
                     *ahead > 0 ? "ahead" : "behind", fix);
}

}  // namespace stv
