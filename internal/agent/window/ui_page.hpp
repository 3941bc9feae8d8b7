#pragma once
// The window's entry with its token handshake, the page, the page's font, and the proof that this
// agent holds the window token.
#include <string>

#include "agent/window/http_head.hpp"
#include "agent/window/http_reply.hpp"

namespace stv {

struct WindowKeys {
  int port;
  const std::string& token;    // the lasting token of ui.json
  const std::string& base;     // where this run serves the page and its API
  const std::string& session;  // the cookie's value in this run
  const std::string& dir;      // the data folder, which keeps the one-time launch token
};

inline constexpr const char* kIdentifyPath = "/identify";

// "/" and every path outside the window's base. A t parameter with the window token or the launch
// token sets the cookie for the base and redirects there.
void uiIndex(const RequestHead& req, HttpReply& res, const WindowKeys& keys);

// The base itself: the page for a browser with the cookie, else the fallback page.
void uiPage(const RequestHead& req, HttpReply& res, const WindowKeys& keys);

// "/font.woff2": no host, cookie or Origin test.
void uiFont(const RequestHead& req, HttpReply& res);

// "/identify?c=CHALLENGE": the proof that this agent holds the window token (windowProof), so that
// another program on a stale port is never handed a token.
void uiIdentify(const RequestHead& req, HttpReply& res, int port, const std::string& token);

}  // namespace stv
