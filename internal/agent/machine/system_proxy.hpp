#pragma once
// The proxy of macOS's network settings, as "scutil --proxy" prints it.
#include <string>
#include <string_view>

namespace stv {

struct SystemProxy {
  std::string https;            // "http://HOST:PORT" when the HTTPS proxy is on, else empty
  std::string noProxy;          // the exceptions, comma-separated, "*.x" written ".x" as libcurl and the engine read it
  bool autoConfigOnly = false;  // a proxy auto-configuration file is on and no HTTPS proxy is given
};

// Reads the top level of scutil's dictionary; nested dictionaries (per-interface scopes) and
// anything unreadable are ignored, and the input is read only up to a bound.
SystemProxy parseScutilProxy(std::string_view text);

// Runs "scutil --proxy" through PATH; nothing when it is missing or fails.
SystemProxy readSystemProxy();

}  // namespace stv
