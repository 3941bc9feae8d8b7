/*
 * Runs the HTTP server around the model. Starting goes from data folder to admin token, stored
 * model, routes and port, and only then to the listener thread, so no request meets a
 * half-prepared server. Stopping releases waiting polls before it stops HTTP and joins that
 * thread.
 */
#include "devserver/server.hpp"

#include <sys/socket.h>

#include <chrono>

#include "base/files.hpp"
#include "devserver/admin_token.hpp"
#include "devserver/http_util.hpp"
#include "devserver/routes.hpp"

namespace stv::dev {

namespace {

// Long polls hold a handler thread each, and agents keep connections open between requests.
constexpr size_t kHandlerThreads = 64;
// An idle kept-alive connection occupies a handler thread until this runs out.
constexpr time_t kKeepAliveSeconds = 2;

}  // namespace

// The model's initialiser uses opts_ and log_, so both must stay declared before model_ in the
// class.
DevServer::DevServer(Options opts, NowFn now)
    : opts_(std::move(opts)), model_(opts_.dataDir, opts_.storage, std::move(now), log_) {}

DevServer::~DevServer() { stop(); }

std::string DevServer::url() const { return "http://" + opts_.listen + ":" + std::to_string(port_); }

Error DevServer::start() {
  if (auto err = makeDirs(opts_.dataDir, 0700)) return err;
  auto [token, err] = loadOrCreateAdminToken(opts_.dataDir);
  if (err) return err;
  token_ = token;
  if (auto loadErr = model_.load()) return loadErr;
  configure();
  // Port 0 lets the system choose, and bind_to_any_port returns the chosen port or -1 on failure.
  port_ = opts_.port == 0 ? http_.bind_to_any_port(opts_.listen) : opts_.port;
  if (opts_.port != 0 && !http_.bind_to_port(opts_.listen, opts_.port)) port_ = -1;
  if (port_ <= 0) return Error::fail("cannot listen on " + opts_.listen + ":" + std::to_string(opts_.port));
  listener_ = std::thread([this] { http_.listen_after_bind(); });
  // stop() has no effect before the accept loop runs.
  while (!http_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return {};
}

void DevServer::configure() {
  // httplib's default also sets SO_REUSEPORT, which would let a second server share the port.
  http_.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  http_.new_task_queue = [] { return new httplib::ThreadPool(kHandlerThreads); };
  http_.set_keep_alive_timeout(kKeepAliveSeconds);
  http_.set_payload_max_length(kMaxBodyBytes);
  // Fills in only error responses without a body, so a sentence written by a handler stays.
  http_.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
    if (res.body.empty()) replyError(res, res.status, defaultSentence(res.status));
    return httplib::Server::HandlerResponse::Handled;
  }));
  http_.set_exception_handler([this](const httplib::Request& req, httplib::Response& res, std::exception_ptr e) {
    std::string what = "unknown exception";
    // An exception_ptr can be examined only by rethrowing it; the text goes to the log, while the
    // client gets the general sentence.
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      what = ex.what();
    } catch (...) {
    }
    log_.logf("{} {} failed: {}", req.method, req.path, what);
    replyError(res, 500, defaultSentence(500));
  });
  // Services holds references to this object's members and the routes receive it by reference. It
  // is declared before http_, so it is destroyed after it.
  services_.reset(new Services{model_, faults_, opts_, token_, stop_, log_});
  addAgentRoutes(http_, *services_);
  addAdminRoutes(http_, *services_);
}

// Held polls must be released first, or the join could wait for their full hold time. The joinable
// check covers a second call and a start that failed.
void DevServer::stop() {
  stop_.cancel();
  model_.shutdown();
  if (listener_.joinable()) {
    http_.stop();
    listener_.join();
  }
}

}  // namespace stv::dev
