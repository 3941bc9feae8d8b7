/*
 * Publishes the window's port and token in ui.json and finds a running agent's window from that
 * file. WindowURL reads the file, sends a random challenge to the port and compares the answer
 * with the HMAC it computes itself from the token. Only after a match does it return an address
 * containing the token; otherwise it tries again until the deadline.
 */
#include "agent/window/ui_info.hpp"

#include <fmt/format.h>

#include <thread>

#include "agent/core/settings.hpp"
#include "agent/window/ui_guard.hpp"
#include "agent/window/ui_page.hpp"
#include "base/durable_file.hpp"
#include "base/files.hpp"
#include "base/http_client.hpp"
#include "base/random.hpp"
#include "base/sha256.hpp"

namespace stv {

namespace {

constexpr const char* kInfoFile = "ui.json";
constexpr const char* kLoopbackHost = "127.0.0.1";

constexpr const char* kProofLabel = "stavenor-window:";

// Whether the program on 127.0.0.1:port proves within the time-out that it holds token; the token
// itself never leaves this process.
bool provesToken(int port, const std::string& token, std::chrono::milliseconds timeout) {
  const std::string challenge = randomHex(20);
  const HttpClient client(timeout);
  HttpRequest req;
  req.url = fmt::format("http://{}:{}{}?c={}", kLoopbackHost, port, kIdentifyPath, challenge);
  // The expected answer is 64 hexadecimal digits, so a small bound is enough for whatever program
  // holds the port.
  req.maxBody = 256;
  req.direct = true;
  HttpResponse res;
  if (client.send(Context::background(), req, res)) return false;
  return res.status == 200 && !res.truncated && sameSecret(res.body, windowProof(token, challenge));
}

}  // namespace

const json::Fields<uiInfo>& uiInfo::jsonFields() {
  static const json::Fields<uiInfo> f{json::field("port", &uiInfo::Port), json::field("token", &uiInfo::Token)};
  return f;
}

bool validChallenge(std::string_view challenge) {
  return challenge.size() >= 16 && challenge.size() <= 128 &&
         challenge.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

std::string windowProof(const std::string& token, std::string_view challenge) {
  // Both sides compute this, so a change to the label or the order makes WindowURL reject agents
  // still using the old form.
  return hmacSha256Hex(token, std::string(kProofLabel) + std::string(challenge));
}

uiInfoRead parseUIInfo(std::string_view text) {
  uiInfo info;
  // The range is tested on the 64-bit value before it is narrowed to int, so 65536 is refused and
  // not cut down.
  if (json::decode(text, info) || info.Port <= 0 || info.Port > 65535 || info.Token.empty()) return {};
  return {static_cast<int>(info.Port), info.Token, true};
}

uiInfoRead readUIInfo(const std::string& dir) {
  auto text = readFile(joinPath(dir, kInfoFile));
  return text ? parseUIInfo(*text) : uiInfoRead{};
}

Error writeUIInfo(const std::string& dir, int port, const std::string& token) {
  return writeFileDurably(joinPath(dir, kInfoFile), json::encode(uiInfo{port, token}), 0600);
}

std::pair<std::string, Error> WindowURL(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Read again on each round, since the agent may write a new port and token while this waits.
    uiInfoRead info = readUIInfo(DataDir());
    if (info.ok && provesToken(info.port, info.token, std::chrono::seconds(1))) {
      return {fmt::format("http://127.0.0.1:{}/?t={}", info.port, info.token), Error{}};
    }
    // Tested after the attempt, so a zero time-out still gets one try, and the last round can end
    // somewhat past the deadline.
    if (std::chrono::steady_clock::now() > deadline) return {"", Error::fail("Stavenor Backup is not running")};
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

}  // namespace stv
