#pragma once
// A request body as it arrives after its head: of a stated length, or in chunks. Only as much is
// read as the caller allows; what is left unread tells that the connection cannot be used again.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "agent/window/http_head.hpp"

namespace stv {

// Where a body's bytes come from. read gives at most n bytes: more than 0, 0 at the end of the
// stream, less than 0 when the wait ended or failed.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual long read(char* into, std::size_t n) = 0;
};

struct BodyRead {
  enum Status { ok, tooLarge, broken } status = ok;
  std::string data;
};

// The body framed as framing says, when it is at most limit bytes long and arrives whole.
BodyRead readBody(ByteSource& from, const BodyFraming& framing, std::size_t limit);

// What a handler calls to have the body, once: nullopt when it is longer than limit or broken.
using BodyFn = std::function<std::optional<std::string>(std::size_t limit)>;

}  // namespace stv
