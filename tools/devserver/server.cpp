#include "devserver/server.hpp"

#include <sys/socket.h>

#include <chrono>
#include <deque>
#include <functional>
#include <system_error>
#include <thread>
#include <vector>

#include "base/files.hpp"
#include "base/mutex.hpp"
#include "devserver/admin_token.hpp"
#include "devserver/http_util.hpp"
#include "devserver/routes.hpp"

namespace stv::dev {

namespace {

// An open connection holds a handler thread, and a long poll keeps its connection open for the
// whole hold: a fleet of agents polling holds as many threads as it has agents. So a thread is
// started whenever a connection finds none idle, up to well above the largest fleet this server
// is meant for, and admin requests and enrolments get a thread of their own however many polls
// are held. A held thread costs little: its stack is address space until used, which a held poll
// hardly does (the stack keeps its default size: the route patterns recurse over the path, and a
// path of the 8 KiB httplib takes overflows 1 MiB). Idle threads stay for the next burst: the
// whole fleet comes back at once after an outage. httplib answers on blocking sockets, so holding
// polls without a thread each would mean replacing it.
constexpr size_t kMaxHandlerThreads = 4096;
// An idle kept-alive connection occupies a handler thread until this runs out.
constexpr time_t kKeepAliveSeconds = 2;

class GrowingPool : public httplib::TaskQueue {
 public:
  ~GrowingPool() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    {
      MutexLock lk(mu_);
      jobs_.push_back(std::move(fn));
      if (jobs_.size() > idle_ && threads_.size() < kMaxHandlerThreads) startThread();
    }
    work_.notifyOne();
  }

  // Runs the jobs already queued, then joins every thread.
  void shutdown() override {
    std::vector<std::thread> threads;
    {
      MutexLock lk(mu_);
      stopping_ = true;
      threads.swap(threads_);
    }
    work_.notifyAll();
    for (auto& t : threads) t.join();
  }

 private:
  // Without a new thread the job waits for one that finishes.
  void startThread() STV_REQUIRES(mu_) {
    try {
      threads_.emplace_back([this] { work(); });
      idle_++;
    } catch (const std::system_error&) {
    }
  }

  void work() {
    MutexLock lk(mu_);
    for (;;) {
      while (!stopping_ && jobs_.empty()) work_.wait(mu_);
      if (jobs_.empty()) return;
      auto fn = std::move(jobs_.front());
      jobs_.pop_front();
      idle_--;
      lk.unlock();
      fn();
      lk.lock();
      idle_++;
    }
  }

  Mutex mu_;
  CondVar work_;
  std::deque<std::function<void()>> jobs_ STV_GUARDED_BY(mu_);
  std::vector<std::thread> threads_ STV_GUARDED_BY(mu_);
  size_t idle_ STV_GUARDED_BY(mu_) = 0;  // threads started and not running a job
  bool stopping_ STV_GUARDED_BY(mu_) = false;
};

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
  port_ = opts_.port == 0 ? http_.bind_to_any_port(opts_.listen) : opts_.port;
  if (opts_.port != 0 && !http_.bind_to_port(opts_.listen, opts_.port)) port_ = -1;
  if (port_ <= 0) return Error::fail("cannot listen on " + opts_.listen + ":" + std::to_string(opts_.port));
  // httplib listens with a backlog of 5: a fleet connecting at once would see its connections
  // dropped and retried a second or more later. Listening again only enlarges the backlog.
  ::listen(listenFd_, SOMAXCONN);
  listener_ = std::thread([this] { http_.listen_after_bind(); });
  // stop() has no effect before the accept loop runs.
  while (!http_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return {};
}

void DevServer::configure() {
  // httplib's default also sets SO_REUSEPORT, which would let a second server share the port.
  http_.set_socket_options([this](socket_t sock) {
    listenFd_ = sock;
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  http_.new_task_queue = [] { return new GrowingPool; };
  // An answer's head and body go out at once, not 40 ms apart behind the client's delayed
  // acknowledgement.
  http_.set_tcp_nodelay(true);
  http_.set_keep_alive_timeout(kKeepAliveSeconds);
  http_.set_payload_max_length(kMaxBodyBytes);
  http_.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
    if (res.body.empty()) replyError(res, res.status, defaultSentence(res.status));
    return httplib::Server::HandlerResponse::Handled;
  }));
  http_.set_exception_handler([this](const httplib::Request& req, httplib::Response& res, std::exception_ptr e) {
    std::string what = "unknown exception";
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      what = ex.what();
    } catch (...) {
    }
    log_.logf("{} {} failed: {}", req.method, req.path, what);
    replyError(res, 500, defaultSentence(500));
  });
  if (opts_.accessLog) logAccess();
  services_.reset(new Services{model_, faults_, opts_, token_, stop_, log_});
  addAgentRoutes(http_, *services_);
  addAdminRoutes(http_, *services_);
}

// A request is read and answered on one thread, so the time it was read can wait there.
void DevServer::logAccess() {
  static thread_local std::chrono::steady_clock::time_point read;
  http_.set_pre_routing_handler([](const httplib::Request&, httplib::Response&) {
    read = std::chrono::steady_clock::now();
    return httplib::Server::HandlerResponse::Unhandled;
  });
  http_.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - read);
    log_.logf("answered {} {} {} in {} ms", req.method, req.path, res.status, ms.count());
  });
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
