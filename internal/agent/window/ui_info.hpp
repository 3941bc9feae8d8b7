#pragma once
// ui.json: the window server's port and token, handed to other invocations of the program, and the
// lookup those invocations make to find a running agent's window.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "base/json.hpp"

namespace stv {

struct uiInfo {
  std::int64_t Port = 0;
  std::string Token;
  static const json::Fields<uiInfo>& jsonFields();
};

struct uiInfoRead {
  int port = 0;
  std::string token;
  bool ok = false;
};

// The text of a ui.json; ok only when it decodes with a port and a token.
uiInfoRead parseUIInfo(std::string_view text);

// The ui.json in dir; ok only when it decodes with a port and a token.
uiInfoRead readUIInfo(const std::string& dir);

// Replaces ui.json in dir; the file is owner-only from its creation.
Error writeUIInfo(const std::string& dir, int port, const std::string& token);

// A challenge of WindowURL: 16 to 128 hexadecimal digits.
bool validChallenge(std::string_view challenge);

// What only the holder of the window token answers to a challenge.
std::string windowProof(const std::string& token, std::string_view challenge);

// Waits until the agent of the current data directory answers on its window port, proving that it
// holds the token of ui.json (so that another program on a stale port is never handed the token),
// then gives the address that opens its window. At least one attempt is made whatever the time-out.
std::pair<std::string, Error> WindowURL(std::chrono::milliseconds timeout);

}  // namespace stv
