// A release that cannot start, as a broken build or a missing library would leave it: it carries
// its version mark like any agent executable and fails before it does anything.
#include <cstdio>

int main() {
  std::fputs("stavenor-agent: this build cannot start\n", stderr);
  return 1;
}
