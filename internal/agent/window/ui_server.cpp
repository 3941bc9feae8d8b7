/*
 * Starts the window's server and routes its requests. start settles the token, base path, session
 * value and port, then runs LoopbackServer on a thread of its own; each request comes back through
 * dispatch on one of that server's workers. Several dispatches can run at once and read those
 * values without a lock, so they must not change after the thread has started.
 */
#include "agent/window/ui_server.hpp"

#include <fmt/format.h>

#include <optional>
#include <string_view>

#include "agent/window/ui_api.hpp"
#include "agent/window/ui_guard.hpp"
#include "agent/window/ui_http.hpp"
#include "agent/window/ui_info.hpp"
#include "agent/window/ui_listener.hpp"
#include "agent/window/ui_page.hpp"
#include "agent/window/window_backend.hpp"
#include "base/random.hpp"
#include "base/thread_name.hpp"

namespace stv {

namespace {

struct apiRoute {
  std::string_view path;
  UIHandler handler;
};

constexpr apiRoute kAPI[] = {
    {"/api/state", uiState},
    {"/api/connect", uiConnect},
    {"/api/config", uiConfig},
    {"/api/backup", uiBackup},
    {"/api/cancel", uiCancel},
    {"/api/fs", uiFS},
    {"/api/job", uiJob},
    {"/api/restore/list", uiRestoreList},
    {"/api/restore/search", uiRestoreSearch},
    {"/api/restore/versions", uiRestoreVersions},
    {"/api/restore/version", uiRestoreVersion},
    {"/api/restore", uiRestoreStart},
};

// Whole paths are compared, so "/api/restore" does not catch "/api/restore/list" and the table's
// order does not matter.
const apiRoute* apiRouteOf(std::string_view path) {
  for (const auto& r : kAPI) {
    if (r.path == path) return &r;
  }
  return nullptr;
}

// The path below the window's base ("/api/state" for base + "api/state"); nullopt outside it.
std::optional<std::string_view> belowBase(std::string_view path, std::string_view base) {
  if (!path.starts_with(base)) return std::nullopt;
  // Keeps the base's closing slash: for base "/ab12/", "/ab12/api/state" gives "/api/state" and
  // "/ab12/" gives "/". "/ab12" does not match.
  return path.substr(base.size() - 1);
}

}  // namespace

UIServer::UIServer(std::unique_ptr<WindowBackend> backend) : backend_(std::move(backend)) {}

// The shutdown must precede the join, which would otherwise wait for a loop that nobody stops.
// http_ is null if start failed or never ran.
UIServer::~UIServer() {
  if (http_) http_->shutdown();
  if (serving_.joinable()) serving_.join();
}

Error UIServer::start(const UIOptions& opts) {
  uiInfoRead info = readUIInfo(backend_->dataDir());
  // A token that can be read back is used again, while the base and the session are new in each
  // run.
  token_ = info.ok ? info.token : randomHex(20);
  base_ = fmt::format("/{}/", randomHex(16));
  session_ = randomHex(20);
  http_ = std::make_unique<LoopbackServer>(opts.limits);
  auto [port, err] = http_->bindFirstFree(opts.firstPort, opts.portCount);
  if (err) {
    http_.reset();
    return err;
  }
  port_ = port;
  // The window still serves; only an app started later cannot find it.
  if (auto infoErr = writeUIInfo(backend_->dataDir(), port_, token_)) {
    backend_->log().logf("window info: {}", infoErr.message());
  }
  // The handler has to be in place before the serving thread starts.
  routes();
  serving_ = std::thread([this] {
    nameThisThread("stv-window");
    http_->serve();
  });
  return {};
}

void UIServer::routes() {
  http_->onRequest([this](const RequestHead& head, const Context& ctx, const BodyFn& body, HttpReply& res) {
    dispatch(UIRequest{head, ctx, body}, res);
  });
}

void UIServer::dispatch(const UIRequest& req, HttpReply& res) {
  // The window's own address must not travel to the places its page links to.
  res.setHeader("Referrer-Policy", "no-referrer");
  const std::string& path = req.http.path;
  if (path == "/font.woff2") return uiFont(req.http, res);
  if (path == kIdentifyPath) return uiIdentify(req.http, res, port_, token_);
  auto below = belowBase(path, base_);
  if (!below) return uiIndex(req.http, res, {port_, token_, base_, session_, backend_->dataDir()});
  if (*below == "/") return uiPage(req.http, res, {port_, token_, base_, session_, backend_->dataDir()});
  const apiRoute* api = apiRouteOf(*below);
  // An unknown path gets its 404 before the guard is asked; a known one reaches its handler only
  // past the guard.
  if (!api) return uiText(res, 404, "404 page not found");
  if (!uiGuard(req.http, port_, session_)) return uiText(res, 403, "forbidden");
  res.setHeader("Cache-Control", "no-store");
  api->handler(*backend_, req, res);
}

}  // namespace stv
