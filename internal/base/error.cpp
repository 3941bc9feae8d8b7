#include "base/error.hpp"

#include <string_view>

namespace stv {

Error Error::because(Error lower) const& { return Error(*this).because(std::move(lower)); }

Error Error::because(Error lower) && {
  if (!*this || !lower) return std::move(*this);
  // The chain is never changed in place: a copy of this error elsewhere may share it.
  cause_ = std::make_shared<const Error>(cause_ ? cause_->because(std::move(lower)) : std::move(lower));
  return std::move(*this);
}

const Error& Error::cause() const {
  static const Error none;
  return cause_ ? *cause_ : none;
}

std::string Error::detail() const {
  std::string out;
  std::string_view last;
  for (const Error* e = this; e && *e; e = e->cause_.get()) {
    std::string_view part = e->msg_;
    // A sentence's full stop would stand before the colon; a part said twice is said once.
    if (part.empty() || part == last) continue;
    if (!out.empty()) {
      if (out.back() == '.') out.pop_back();
      out += ": ";
    }
    out += part;
    last = part;
  }
  return out;
}

}  // namespace stv
