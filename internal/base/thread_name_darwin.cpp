#include <pthread.h>

#include <string>

#include "base/thread_name.hpp"

namespace stv {

void nameThisThread(const char* name) {
  // Only the calling thread can be named here; longer names are refused whole, not cut.
  const std::string kept = std::string(name).substr(0, 15);
  (void)pthread_setname_np(kept.c_str());
}

}  // namespace stv
