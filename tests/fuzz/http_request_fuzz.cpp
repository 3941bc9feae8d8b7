// Whatever any program on the machine sends the window's port: the head, the body framed by it, and
// the answer with the range it asks for.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/window/http_body.hpp"
#include "agent/window/http_head.hpp"
#include "agent/window/http_reply.hpp"

namespace {

// The bytes after the head, handed out in small uneven pieces as a socket would.
class Pieces : public stv::ByteSource {
 public:
  explicit Pieces(std::string_view bytes) : rest_(bytes) {}
  long read(char* into, std::size_t n) override {
    if (rest_.empty()) return 0;
    n = std::min({n, rest_.size(), std::size_t{1} + rest_.size() % 7});
    std::copy_n(rest_.data(), n, into);
    rest_.remove_prefix(n);
    return static_cast<long>(n);
  }

 private:
  std::string_view rest_;
};

constexpr std::string_view kPage = "<!DOCTYPE html><title>window</title>";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto end = text.find("\r\n\r\n");
  if (end == std::string_view::npos) return 0;
  const stv::ParsedHead parsed = stv::parseRequestHead(text.substr(0, end + 4), stv::HeadLimits{256, 16});
  if (parsed.fault != stv::HeadFault::none) return 0;
  const stv::RequestHead& head = parsed.head;
  (void)head.param("prefix");
  Pieces rest(text.substr(end + 4));
  stv::BodyRead body = stv::readBody(rest, stv::bodyFraming(head), 4096);
  if (body.status == stv::BodyRead::ok && body.data.size() > 4096) __builtin_trap();
  stv::HttpReply reply;
  reply.setFixedContent(kPage, "text/html");
  stv::applyRange(head, reply);
  std::string_view sent = reply.content();
  // A range is always a part of the content, never bytes beside it.
  if (!sent.empty() && (sent.data() < kPage.data() || sent.data() + sent.size() > kPage.data() + kPage.size()))
    __builtin_trap();
  (void)stv::replyHead(reply, true);
  return 0;
}
