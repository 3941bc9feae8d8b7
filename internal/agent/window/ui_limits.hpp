#pragma once
// What the window server gives to whatever arrives on its port.
#include <chrono>
#include <cstddef>

#include "base/context.hpp"

namespace stv {

struct ListenerLimits {
  // How long a request head (and then its body) may take to arrive.
  Clock::duration headTimeout = std::chrono::seconds(10);
  // How long a connection may wait for its next request.
  Clock::duration idle = std::chrono::seconds(5);
  std::size_t maxHeadBytes = 65536;
  // Open connections, served or waiting; never more than half the descriptors the process may open.
  std::size_t maxConnections = 64;
  // Requests handled at once.
  std::size_t servingThreads = 8;
};

}  // namespace stv
