#pragma once
// A request head as the window reads it: the request line, the header fields in order and the query.
// The text comes from any program on the machine, so anything outside plain HTTP/1.x is refused
// rather than guessed at.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace stv {

struct RequestHead {
  std::string method;
  std::string target;  // as sent
  std::string path;    // the target before "?", percent-decoded
  int minorVersion = 1;
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent, values trimmed
  std::vector<std::pair<std::string, std::string>> params;   // the query, decoded, in order

  // Header names are matched without regard to letter case.
  bool hasHeader(std::string_view name) const;
  std::size_t headerCount(std::string_view name) const;
  // The first value, "" when absent.
  std::string header(std::string_view name) const;
  // The first value of a query parameter, "" when absent.
  std::string param(std::string_view name) const;
};

// The head's bytes are bounded where it is read; these bound what it may be made of.
struct HeadLimits {
  std::size_t maxTarget = 8192;
  std::size_t maxHeaders = 8192;
};

// What a head that cannot be served is answered with.
enum class HeadFault { none, bad, targetTooLong, tooManyFields, version };

struct ParsedHead {
  RequestHead head;
  HeadFault fault = HeadFault::none;
};

// text is the head up to and including its blank line.
ParsedHead parseRequestHead(std::string_view text, const HeadLimits& limits = {});

// How the body that follows a head is framed.
struct BodyFraming {
  enum Kind { none, sized, chunked, invalid } kind = none;
  std::uint64_t length = 0;
};
BodyFraming bodyFraming(const RequestHead& head);

// Whether two header names are the same, letter case aside.
bool sameFieldName(std::string_view a, std::string_view b);

// "a%20b" → "a b"; with plusIsSpace (query text) "+" is a space too. Invalid escapes stay as sent.
std::string percentDecode(std::string_view s, bool plusIsSpace);

}  // namespace stv
