#pragma once
// The error value every operation returns; an empty Error means success. Dropping one is a
// decision: say so with (void) and why.
//
// message() is the sentence for the person using the computer; cause() is what happened underneath
// (curl's reason, the engine's exit, errno), itself an Error that may have a cause. detail() joins
// them for the log and for tests. A cause never holds a secret: it may be logged.
#include <chrono>
#include <memory>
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

  // This error with lower added at the end of its chain of causes. A success stays a success (a
  // cause of nothing says nothing), and a lower error that is a success adds nothing.
  Error because(Error lower) const&;
  Error because(Error lower) &&;
  // The same with a plain text as the cause; an empty text adds nothing.
  Error because(std::string lower) const& { return because(fail(std::move(lower))); }
  Error because(std::string lower) && { return std::move(*this).because(fail(std::move(lower))); }
  Error because(const char* lower) const& { return because(std::string(lower)); }
  Error because(const char* lower) && { return std::move(*this).because(std::string(lower)); }

  // What happened underneath; an empty Error when nothing more is known.
  const Error& cause() const;
  // "sentence: cause: cause…", each part once, for the log and for tests: never for the window,
  // reports or the server, which get message().
  std::string detail() const;

 private:
  Error(Kind k, std::string m, int s) : kind_(k), msg_(std::move(m)), status_(s) {}
  Kind kind_ = Kind::None;
  std::string msg_;
  int status_ = 0;
  std::optional<std::chrono::seconds> retryAfter_;
  // Shared and never changed once made, so that copying an error with a cause costs one count.
  std::shared_ptr<const Error> cause_;
};

// The text of errno as an Error, prefixed with what was being done.
Error errnoError(const std::string& what, int err);

}  // namespace stv
