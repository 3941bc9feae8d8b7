// What a page sends the window: Host, Cookie and Origin headers, a query string and a JSON body, one
// per line in that order after the method, the rest of the input being the body. A Host line with
// "|" gives several Host headers.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/machine/paths.hpp"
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

void readBodies(const httplib::Request& http, const std::string& body) {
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  httplib::Request http;
  http.method = nextLine(text);
  std::string_view hosts = text.substr(0, text.find('\n'));
  while (true) {
    auto bar = hosts.find('|');
    http.headers.emplace("Host", std::string(hosts.substr(0, bar)));
    if (bar == std::string_view::npos) break;
    hosts.remove_prefix(bar + 1);
  }
  nextLine(text);
  http.headers.emplace("Cookie", nextLine(text));
  const std::string origin = nextLine(text);
  http.headers.emplace("Origin", origin);
  httplib::detail::parse_query_text(nextLine(text), http.params);

  const std::string token = "0123456789abcdef0123456789abcdef01234567";
  (void)stv::uiGuard(http, 8123, token);
  (void)stv::urlHost(origin);
  (void)stv::validBackupKey(http.get_param_value("prefix"));
  (void)stv::decimalOrZero(http.get_param_value("at"));
  readBodies(http, std::string(text));
  return 0;
}
