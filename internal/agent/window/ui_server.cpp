#include "agent/window/ui_server.hpp"

#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "agent/window/ui_api.hpp"
#include "agent/window/ui_guard.hpp"
#include "agent/window/ui_http.hpp"
#include "agent/window/ui_info.hpp"
#include "agent/window/ui_listener.hpp"
#include "agent/window/ui_page.hpp"
#include "agent/window/window_backend.hpp"
#include "base/random.hpp"

namespace stv {

namespace {

struct apiRoute {
  std::string_view path;
  UIHandler handler;
};

constexpr apiRoute kAPI[] = {
    {"/api/state", uiState},           {"/api/connect", uiConnect}, {"/api/config", uiConfig},
    {"/api/backup", uiBackup},         {"/api/cancel", uiCancel},   {"/api/fs", uiFS},
    {"/api/restore/list", uiRestoreList}, {"/api/restore", uiRestoreStart},
};

const apiRoute* apiRouteOf(std::string_view path) {
  for (const auto& r : kAPI) {
    if (r.path == path) return &r;
  }
  return nullptr;
}

// Methods after whose head the library expects a body and reads it for a content-reader route.
bool bodyMethod(const std::string& m) { return m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE"; }

bool hasBody(const httplib::Request& req) {
  std::string length = req.get_header_value("Content-Length");
  return req.has_header("Transfer-Encoding") || length.find_first_not_of('0') != std::string::npos;
}

// A body nobody read would be taken for the next request on the connection: end it instead.
void closeIfUnread(const httplib::Request& req, httplib::Response& res, bool read) {
  if (read || !hasBody(req)) return;
  res.set_header("Connection", "close");
  LoopbackServer::closeAfterRequest();
}

// The path below the window's base ("/api/state" for base + "api/state"); nullopt outside it.
std::optional<std::string_view> belowBase(std::string_view path, std::string_view base) {
  if (!path.starts_with(base)) return std::nullopt;
  return path.substr(base.size() - 1);
}

}  // namespace

UIServer::UIServer(std::unique_ptr<WindowBackend> backend) : backend_(std::move(backend)) {}

UIServer::~UIServer() {
  if (http_) http_->shutdown();
  if (serving_.joinable()) serving_.join();
}

Error UIServer::start(const UIOptions& opts) {
  uiInfoRead info = readUIInfo(backend_->dataDir());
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
  routes();
  serving_ = std::thread([this] { http_->serve(); });
  return {};
}

void UIServer::routes() {
  // Requests without a body to read are answered as soon as their head is in.
  http_->onHead([this](const httplib::Request& req, httplib::Response& res) {
    auto api = belowBase(req.path, base_);
    if (api && apiRouteOf(*api) && bodyMethod(req.method)) return httplib::Server::HandlerResponse::Unhandled;
    UIRequest r{req, LoopbackServer::requestContext(), [](std::size_t) { return std::optional<std::string>(""); }};
    dispatch(r, res);
    closeIfUnread(req, res, false);
    return httplib::Server::HandlerResponse::Handled;
  });
  auto withBody = [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    bool read = false, tried = false;
    auto body = [&](std::size_t limit) -> std::optional<std::string> {
      if (tried) return std::nullopt;
      tried = true;
      // Without either header a request has no body (the library would read until the peer closes).
      if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) return "";
      std::string out;
      bool over = false;
      read = reader([&](const char* data, std::size_t n) {
        over = out.size() + n > limit;
        if (!over) out.append(data, n);
        return !over;
      });
      if (!read || over) return std::nullopt;
      return out;
    };
    UIRequest r{req, LoopbackServer::requestContext(), body};
    dispatch(r, res);
    closeIfUnread(req, res, read);
  };
  for (const auto& route : kAPI) {
    std::string path = base_ + std::string(route.path.substr(1));
    http_->Post(path, withBody);
    http_->Put(path, withBody);
    http_->Patch(path, withBody);
    http_->Delete(path, withBody);
  }
}

void UIServer::dispatch(const UIRequest& req, httplib::Response& res) {
  // The window's own address must not travel to the places its page links to.
  res.set_header("Referrer-Policy", "no-referrer");
  const std::string& path = req.http.path;
  if (path == "/font.woff2") return uiFont(req.http, res);
  if (path == kIdentifyPath) return uiIdentify(req.http, res, port_, token_);
  auto below = belowBase(path, base_);
  if (!below) return uiIndex(req.http, res, {port_, token_, base_, session_, backend_->dataDir()});
  if (*below == "/") return uiPage(req.http, res, {port_, token_, base_, session_, backend_->dataDir()});
  const apiRoute* api = apiRouteOf(*below);
  if (!api) return uiText(res, 404, "404 page not found");
  if (!uiGuard(req.http, port_, session_)) return uiText(res, 403, "forbidden");
  res.set_header("Cache-Control", "no-store");
  api->handler(*backend_, req, res);
}

}  // namespace stv
