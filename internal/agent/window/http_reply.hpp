#pragma once
// An answer as a window handler builds it, and how it goes on the wire.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/window/http_head.hpp"

namespace stv {

struct HttpReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // in order; a name may repeat
  std::string contentType;
  std::string body;
  // Bytes that outlive the reply (the embedded page and font), sent in place of body and, unlike
  // it, also in the single range a request asks for.
  std::string_view fixed;
  bool hasFixed = false;

  void setHeader(std::string name, std::string value) { headers.emplace_back(std::move(name), std::move(value)); }
  void setContent(std::string text, std::string type);
  void setFixedContent(std::string_view content, std::string type);
  std::string_view content() const { return hasFixed ? fixed : std::string_view(body); }
};

// A 200 of fixed content becomes the one byte range the request asks for (206), or 416 when the
// range lies past the end; several ranges, or a form not understood, get the whole content.
void applyRange(const RequestHead& request, HttpReply& reply);

// The status line and fields of reply, with its Content-Length and, unless keepOpen, "Connection: close".
std::string replyHead(const HttpReply& reply, bool keepOpen);

// A reply with no content that ends the connection: what a head that cannot be served gets.
std::string refusalText(int status);

}  // namespace stv
