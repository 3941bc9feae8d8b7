/*
 * Runs the HTTP server behind the window and hands each request to the page, the font or an API
 * handler. start settles the token, binds a port, registers the routes and only then spawns the
 * serving thread. A request goes to dispatch straight from its head, unless it names an API path
 * with a body method; that one passes on to withBody, which gives the handler a bounded reader.
 * Handlers receive stop_ through UIRequest, so the destructor can end their waits before it joins
 * the thread.
 */
#include "agent/ui_server.hpp"

#include <atomic>
#include <string_view>

#include "agent/agent.hpp"
#include "agent/ui_api.hpp"
#include "agent/ui_guard.hpp"
#include "agent/ui_http.hpp"
#include "agent/ui_info.hpp"
#include "agent/ui_listener.hpp"
#include "agent/ui_page.hpp"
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

// The whole path must match, so the table's order does not matter and "/api/state/" finds nothing.
const apiRoute* apiRouteOf(std::string_view path) {
  for (const auto& r : kAPI) {
    if (r.path == path) return &r;
  }
  return nullptr;
}

// Methods after whose head the library expects a body and reads it for a content-reader route.
bool bodyMethod(const std::string& m) { return m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE"; }

bool hasBody(const httplib::Request& req) {
  // An absent length reads as "" and "0" holds only zeros, so neither counts as a body; "10" does.
  std::string length = req.get_header_value("Content-Length");
  return req.has_header("Transfer-Encoding") || length.find_first_not_of('0') != std::string::npos;
}

// A body nobody read would be taken for the next request on the connection: end it instead.
void closeIfUnread(const httplib::Request& req, httplib::Response& res, bool read) {
  if (!read && hasBody(req)) res.set_header("Connection", "close");
}

}  // namespace

UIServer::UIServer(Agent& agent) : agent_(agent) {}

UIServer::~UIServer() {
  stop_.cancel();
  if (http_) http_->shutdown();
  if (serving_.joinable()) serving_.join();
}

Error UIServer::start(const UIOptions& opts) {
  uiInfoRead info = readUIInfo(agent_.dir);
  // A readable ui.json keeps its token across restarts, so a cookie that holds it still passes the
  // guard.
  token_ = info.ok ? info.token : randomHex(20);
  http_ = std::make_unique<LoopbackServer>(opts.headTimeout, opts.idle);
  auto [port, err] = http_->bindFirstFree(opts.firstPort, opts.portCount);
  if (err) {
    http_.reset();
    return err;
  }
  port_ = port;
  (void)writeUIInfo(agent_.dir, port_, token_);
  routes();
  // Set when listening ends, so the wait below also finishes if the listener returns without being
  // seen running.
  auto returned = std::make_shared<std::atomic<bool>>(false);
  serving_ = std::thread([this, returned] {
    http_->listen_after_bind();
    *returned = true;
  });
  // A stop before the library marks itself running would be lost.
  while (!http_->is_running() && !*returned) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return {};
}

void UIServer::routes() {
  // Requests without a body to read are answered as soon as their head is in.
  http_->onHead([this](const httplib::Request& req, httplib::Response& res) {
    // Unhandled lets the library go on to the withBody routes, where the body can still be read.
    if (apiRouteOf(req.path) && bodyMethod(req.method)) return httplib::Server::HandlerResponse::Unhandled;
    UIRequest r{req, stop_, [](std::size_t) { return std::optional<std::string>(""); }};
    dispatch(r, res);
    closeIfUnread(req, res, false);
    return httplib::Server::HandlerResponse::Handled;
  });
  auto withBody = [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    bool read = false, tried = false;
    auto body = [&](std::size_t limit) -> std::optional<std::string> {
      // The reader consumes the connection's bytes, so a second call has nothing left to give.
      if (tried) return std::nullopt;
      tried = true;
      // Without either header a request has no body (the library would read until the peer closes).
      if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) return "";
      std::string out;
      bool over = false;
      read = reader([&](const char* data, std::size_t n) {
        // With a limit of 4096 and 4000 bytes held, a piece of 200 is not appended; returning
        // false stops the reader, and the connection is then closed.
        over = out.size() + n > limit;
        if (!over) out.append(data, n);
        return !over;
      });
      if (!read || over) return std::nullopt;
      return out;
    };
    UIRequest r{req, stop_, body};
    dispatch(r, res);
    closeIfUnread(req, res, read);
  };
  for (const auto& route : kAPI) {
    std::string path(route.path);
    http_->Post(path, withBody);
    http_->Put(path, withBody);
    http_->Patch(path, withBody);
    http_->Delete(path, withBody);
  }
}

void UIServer::dispatch(const UIRequest& req, httplib::Response& res) {
  const std::string& path = req.http.path;
  // The order decides what is guarded: the font and the page are answered before uiGuard, and API
  // handlers run only after it.
  if (path == "/font.woff2") return uiFont(req.http, res);
  const apiRoute* api = apiRouteOf(path);
  if (!api) return uiIndex(req.http, res, port_, token_, agent_.dir);
  if (!uiGuard(req.http, port_, token_)) return uiText(res, 403, "forbidden");
  res.set_header("Cache-Control", "no-store");
  api->handler(agent_, req, res);
}

Error Agent::startUI() {
  auto ui = std::make_unique<UIServer>(*this);
  if (auto err = ui->start(uiOptions)) return err;
  const int port = ui->port();
  ui_ = std::move(ui);
  // Stored last with release, so a thread that reads a nonzero port with acquire also sees ui_
  // set; uiToken relies on this.
  uiPort_.store(port, std::memory_order_release);
  return {};
}

int Agent::uiPort() const { return uiPort_.load(std::memory_order_acquire); }

std::string Agent::uiToken() const { return uiPort() ? ui_->token() : ""; }

}  // namespace stv
