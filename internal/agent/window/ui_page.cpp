/*
 * Answers the window's entry, page, font and identity requests. uiIndex trades a t parameter for
 * the session cookie and redirects to the base, where uiPage gives the embedded page to a browser
 * holding that cookie and the fallback page to others. The keys are passed in with each call, so
 * nothing is kept here between requests.
 */
#include "agent/window/ui_page.hpp"

#include "agent/window/ui_embed.hpp"
#include "agent/window/ui_guard.hpp"
#include "agent/window/ui_http.hpp"
#include "agent/window/ui_info.hpp"
#include "agent/window/ui_launch.hpp"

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

// No Max-Age: the cookie ends with the browser's session, and its value with this run.
void setWindowCookie(HttpReply& res, const WindowKeys& keys) {
  res.setHeader("Set-Cookie",
                std::string(kUICookie) + "=" + keys.session + "; Path=" + keys.base + "; HttpOnly; SameSite=Strict");
}

void setPageHeaders(HttpReply& res) {
  res.setHeader("Cache-Control", "no-store");
  res.setHeader("X-Frame-Options", "DENY");
  res.setHeader("X-Content-Type-Options", "nosniff");
  res.setHeader("Content-Security-Policy", kPolicy);
}

void fallbackPage(HttpReply& res) {
  res.status = 200;
  res.setContent(kFallbackPage, kHTML);
}

// Served from the executable's own bytes, and in ranges when asked.
void serveEmbedded(HttpReply& res, std::string_view content, const char* type) { res.setFixedContent(content, type); }

}  // namespace

void uiIndex(const RequestHead& req, HttpReply& res, const WindowKeys& keys) {
  if (!uiHostOK(req, keys.port) || req.path != "/") return uiText(res, 404, "404 page not found");
  // The lasting token is compared first; when it matches, takeLaunchToken is not called and the
  // launch token stays usable.
  if (std::string t = req.param("t"); !t.empty()) {
    // A wrong token is not reported: the browser simply arrives without the cookie.
    const bool admitted = sameSecret(t, keys.token) || takeLaunchToken(keys.dir, t);
    if (admitted) setWindowCookie(res, keys);
    res.status = 303;
    // The redirect takes t out of the address. A refused browser lands on "/" without t and so
    // gets the fallback page, not another redirect.
    res.setHeader("Location", admitted ? keys.base : "/");
    return;
  }
  setPageHeaders(res);
  fallbackPage(res);
}

void uiPage(const RequestHead& req, HttpReply& res, const WindowKeys& keys) {
  if (!uiHostOK(req, keys.port)) return uiText(res, 404, "404 page not found");
  setPageHeaders(res);
  if (uiAuthed(req, keys.session)) return serveEmbedded(res, embeddedPage(), kHTML);
  fallbackPage(res);
}

// The one answer here that may be cached, for 86400 seconds or one day; it is the same for
// everybody.
void uiFont(const RequestHead&, HttpReply& res) {
  res.setHeader("Cache-Control", "max-age=86400");
  serveEmbedded(res, embeddedFont(), "font/woff2");
}

// Sends a value computed from the token and the caller's challenge, not the token itself. A wrong
// host and a malformed challenge get the same 404 as an unknown path.
void uiIdentify(const RequestHead& req, HttpReply& res, int port, const std::string& token) {
  const std::string challenge = req.param("c");
  if (!uiHostOK(req, port) || !validChallenge(challenge)) return uiText(res, 404, "404 page not found");
  res.setHeader("Cache-Control", "no-store");
  uiText(res, 200, windowProof(token, challenge));
}

}  // namespace stv
