// What a page sends the window: Host, Cookie and Origin headers, a query string and a JSON body, one
// per line in that order after the method, the rest of the input being the body; the head is read
// from the text a browser would send. A Host line with
// "|" gives several Host headers.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/machine/paths.hpp"
#include "agent/window/http_head.hpp"
#include "agent/window/ui_api.hpp"
#include "agent/window/ui_guard.hpp"
#include "shared/types.hpp"

namespace {

std::string nextLine(std::string_view& text) {
  auto end = text.find('\n');
  std::string line(text.substr(0, end));
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  return line;
}

void readBodies(const stv::RequestHead& http, const std::string& body) {
  const stv::Context ctx = stv::Context::background();
  stv::UIRequest req{http, ctx, [&](std::size_t limit) -> std::optional<std::string> {
                       if (body.size() > limit) return std::nullopt;
                       return body;
                     }};
  stv::connectReq connect;
  (void)stv::readObject(req, 4096, connect);
  stv::BackupConfig config;
  if (stv::readObject(req, 1048576, config)) {
    config.Normalize();
    for (const auto& folder : config.Folders) (void)stv::pathToKey("darwin", folder);
  }
  stv::restoreReq restore;
  if (stv::readObject(req, 1048576, restore)) {
    for (const auto& item : restore.Items) (void)stv::validBackupKey(item);
  }
}

// The head as the window would read it from the wire; when that text is refused, the header fields
// as given (without a query), so that the guard still sees every value.
stv::RequestHead headOf(std::string_view& text) {
  stv::RequestHead http;
  http.method = nextLine(text);
  std::string_view hosts = text.substr(0, text.find('\n'));
  while (true) {
    auto bar = hosts.find('|');
    http.headers.emplace_back("Host", std::string(hosts.substr(0, bar)));
    if (bar == std::string_view::npos) break;
    hosts.remove_prefix(bar + 1);
  }
  nextLine(text);
  http.headers.emplace_back("Cookie", nextLine(text));
  http.headers.emplace_back("Origin", nextLine(text));
  const std::string query = nextLine(text);
  std::string wire = http.method + " /?" + query + " HTTP/1.1\r\n";
  for (const auto& [name, value] : http.headers) wire += name + ": " + value + "\r\n";
  stv::ParsedHead parsed = stv::parseRequestHead(wire + "\r\n");
  return parsed.fault == stv::HeadFault::none ? parsed.head : http;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const stv::RequestHead http = headOf(text);
  const std::string token = "0123456789abcdef0123456789abcdef01234567";
  (void)stv::uiGuard(http, 8123, token);
  (void)stv::urlHost(http.header("Origin"));
  (void)stv::validBackupKey(http.param("prefix"));
  (void)stv::decimalOrZero(http.param("at"));
  readBodies(http, std::string(text));
  return 0;
}
