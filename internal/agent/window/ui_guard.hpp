#pragma once
// Who may use the window: the Host header, the window cookie and, for changes, the Origin.
#include <optional>
#include <string>
#include <string_view>

#include "agent/window/http_head.hpp"

namespace stv {

inline constexpr const char* kUICookie = "stv_ui";

// Equal lengths, then every byte compared, so the time does not show where a difference lies.
bool sameSecret(std::string_view a, std::string_view b);

// The Host header is exactly "127.0.0.1:port" or "localhost:port" (and there is only one).
bool uiHostOK(const RequestHead& req, int port);

// The first "stv_ui" cookie of the request carries secret (the window's value for this run).
bool uiAuthed(const RequestHead& req, const std::string& secret);

// The host part (name and port) of a URL such as an Origin header; nullopt when it does not parse.
// A URL without "//" has an empty host.
std::optional<std::string> urlHost(std::string_view url);

// Whether an API request may reach its handler: right host and cookie, and for any method but GET
// an Origin whose host is the request's Host.
bool uiGuard(const RequestHead& req, int port, const std::string& secret);

}  // namespace stv
