#pragma once
// One loop on a named thread of its own, with a stop of its own below the process's.
#include <functional>
#include <optional>
#include <thread>

#include "base/context.hpp"

namespace stv {

class ServiceThread {
 public:
  ServiceThread() = default;
  ServiceThread(const ServiceThread&) = delete;
  ServiceThread& operator=(const ServiceThread&) = delete;
  ~ServiceThread() { stop(); }

  // Runs loop on a thread called name until stop, or until parent ends; at most once at a time.
  void start(const char* name, const Context& parent, std::function<void(const Context&)> loop);
  // Ends the loop's context and waits for the loop to return.
  void stop();

 private:
  std::optional<Context> ctx_;
  std::thread thread_;
};

}  // namespace stv
