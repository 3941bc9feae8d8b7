/*
 * Answers the requests that lead a browser into the window. A t parameter on "/" is traded for the
 * session cookie and a redirect to the base, where uiPage shows the embedded page to holders of
 * that cookie and a plain notice to others. uiFont and uiIdentify stand outside this path and need
 * no cookie.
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

// frame-ancestors and form-action do not fall back to default-src, so each is spelled out.
constexpr const char* kPolicy =
    "default-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'self'; frame-ancestors 'none'; "
    "form-action 'self'; object-src 'none'";

// No Max-Age: the cookie ends with the browser's session, and its value with this run.
void setWindowCookie(httplib::Response& res, const WindowKeys& keys) {
  res.set_header("Set-Cookie",
                 std::string(kUICookie) + "=" + keys.session + "; Path=" + keys.base + "; HttpOnly; SameSite=Strict");
}

// Set for the fallback page too: with no-store, a browser that gains the cookie later does not get
// the old notice from its cache.
void setPageHeaders(httplib::Response& res) {
  res.set_header("Cache-Control", "no-store");
  res.set_header("X-Frame-Options", "DENY");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Content-Security-Policy", kPolicy);
}

void fallbackPage(httplib::Response& res) {
  res.status = 200;
  res.set_content(kFallbackPage, kHTML);
}

// The status stays open so that the library answers a range request with 206.
void serveEmbedded(httplib::Response& res, std::string_view content, const char* type) {
  res.set_content(content.data(), content.size(), type);
}

}  // namespace

void uiIndex(const httplib::Request& req, httplib::Response& res, const WindowKeys& keys) {
  if (!uiHostOK(req, keys.port) || req.path != "/") return uiText(res, 404, "404 page not found");
  // A missing t reads as empty. The lasting token is compared first, and a match there leaves the
  // launch file untouched.
  if (std::string t = req.get_param_value("t"); !t.empty()) {
    // A wrong token is not reported: the browser simply arrives without the cookie.
    const bool admitted = sameSecret(t, keys.token) || takeLaunchToken(keys.dir, t);
    if (admitted) setWindowCookie(res, keys);
    // 303 has the browser fetch the target with GET, and the target carries no t. A refused token
    // lands on "/" without a parameter, hence on the fallback page and not in a loop.
    res.status = 303;
    res.set_header("Location", admitted ? keys.base : "/");
    return;
  }
  setPageHeaders(res);
  fallbackPage(res);
}

void uiPage(const httplib::Request& req, httplib::Response& res, const WindowKeys& keys) {
  if (!uiHostOK(req, keys.port)) return uiText(res, 404, "404 page not found");
  setPageHeaders(res);
  if (uiAuthed(req, keys.session)) return serveEmbedded(res, embeddedPage(), kHTML);
  fallbackPage(res);
}

void uiFont(const httplib::Request&, httplib::Response& res) {
  res.set_header("Cache-Control", "max-age=86400");
  serveEmbedded(res, embeddedFont(), "font/woff2");
}

void uiIdentify(const httplib::Request& req, httplib::Response& res, int port, const std::string& token) {
  const std::string challenge = req.get_param_value("c");
  // The port and the challenge's form are checked before any proof is computed; either failure
  // gives the same 404 as an unknown path.
  if (!uiHostOK(req, port) || !validChallenge(challenge)) return uiText(res, 404, "404 page not found");
  res.set_header("Cache-Control", "no-store");
  uiText(res, 200, windowProof(token, challenge));
}

}  // namespace stv
