#pragma once
// The error value every operation returns; an empty Error means success. Dropping one is a
// decision: say so with (void) and why.
#include <chrono>
#include <optional>
#include <string>
#include <utility>

namespace stv {

class [[nodiscard]] Error {
 public:
  enum class Kind { None, Failure, Http };

  Error() = default;
  static Error fail(std::string msg) { return Error(Kind::Failure, std::move(msg), 0); }
  // A refusal by a server: the status and a sentence for the user, and the wait it asked for.
  static Error http(int status, std::string msg, std::optional<std::chrono::seconds> retryAfter = std::nullopt) {
    Error e(Kind::Http, std::move(msg), status);
    e.retryAfter_ = retryAfter;
    return e;
  }

  explicit operator bool() const { return kind_ != Kind::None; }
  Kind kind() const { return kind_; }
  bool isHttp() const { return kind_ == Kind::Http; }
  int status() const { return status_; }
  const std::string& message() const { return msg_; }
  const std::optional<std::chrono::seconds>& retryAfter() const { return retryAfter_; }

 private:
  Error(Kind k, std::string m, int s) : kind_(k), msg_(std::move(m)), status_(s) {}
  Kind kind_ = Kind::None;
  std::string msg_;
  int status_ = 0;
  std::optional<std::chrono::seconds> retryAfter_;
};

// The text of errno as an Error, prefixed with what was being done.
Error errnoError(const std::string& what, int err);

}  // namespace stv
