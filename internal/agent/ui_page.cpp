/*
 * Serves the window's page and its font. A visit with a token in "t" is answered by uiIndex with a
 * redirect to the bare address, plus a cookie if the token is good. The request that follows is
 * judged by uiAuthed and gets either the embedded page or the fallback text.
 */
#include "agent/ui_page.hpp"

#include "agent/ui_embed.hpp"
#include "agent/ui_guard.hpp"
#include "agent/ui_http.hpp"
#include "agent/ui_launch.hpp"

namespace stv {

namespace {

constexpr const char* kHTML = "text/html; charset=utf-8";

constexpr const char* kFallbackPage =
    "<!DOCTYPE html><meta charset=\"utf-8\"><title>Stavenor Backup</title>"
    "<body style=\"font:16px system-ui;padding:40px;color:#0D1B17\">"
    "Open Stavenor Backup from its shortcut in Applications to manage this computer's backup.</body>";

constexpr const char* kPolicy =
    "default-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'self'; frame-ancestors 'none'; "
    "form-action 'self'; object-src 'none'";

// HttpOnly hides the token from page scripts, and SameSite=Strict keeps the cookie off requests
// coming from other sites. 31536000 seconds are 365 days.
void setWindowCookie(httplib::Response& res, const std::string& token) {
  res.set_header("Set-Cookie", std::string(kUICookie) + "=" + token +
                                   "; Path=/; Max-Age=31536000; HttpOnly; SameSite=Strict");
}

// The status stays open so that the library answers a range request with 206.
void serveEmbedded(httplib::Response& res, std::string_view content, const char* type) {
  res.set_content(content.data(), content.size(), type);
}

}  // namespace

void uiIndex(const httplib::Request& req, httplib::Response& res, int port, const std::string& token,
             const std::string& dir) {
  if (!uiHostOK(req, port) || req.path != "/") return uiText(res, 404, "404 page not found");
  if (std::string t = req.get_param_value("t"); !t.empty()) {
    // A wrong token is not reported: the browser simply arrives without the cookie.
    if (sameSecret(t, token) || takeLaunchToken(dir, t)) setWindowCookie(res, token);
    res.status = 303;
    // The redirect drops the token from the address shown.
    res.set_header("Location", "/");
    return;
  }
  res.set_header("Cache-Control", "no-store");
  res.set_header("X-Frame-Options", "DENY");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Content-Security-Policy", kPolicy);
  if (uiAuthed(req, token)) return serveEmbedded(res, embeddedPage(), kHTML);
  res.status = 200;
  res.set_content(kFallbackPage, kHTML);
}

void uiFont(const httplib::Request&, httplib::Response& res) {
  res.set_header("Cache-Control", "max-age=86400");
  serveEmbedded(res, embeddedFont(), "font/woff2");
}

}  // namespace stv
