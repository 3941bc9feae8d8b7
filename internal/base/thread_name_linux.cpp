#include <pthread.h>

#include <string>

#include "base/thread_name.hpp"

namespace stv {

void nameThisThread(const char* name) {
  // Longer names are refused whole, not cut.
  const std::string kept = std::string(name).substr(0, 15);
  (void)pthread_setname_np(pthread_self(), kept.c_str());
}

}  // namespace stv
