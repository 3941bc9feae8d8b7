#pragma once
// The management server's poll endpoint with scripted answers, recording every poll it gets.
// Its records live as long as the handler, which may still run after the test body ends.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "fake_server.hpp"

namespace stv::test {

struct SeenPoll {
  std::chrono::steady_clock::time_point at;
  bool wait = false;
  bool needCreds = false;
  std::int64_t configRev = 0;
  std::string authorization;
  nlohmann::json state;
};

class PollServer {
 public:
  explicit PollServer(FakeServer& server) {
    server.on("POST", "/api/agent/poll", [s = s_, &server](const httplib::Request& req, httplib::Response& res) {
      SeenPoll p;
      p.at = std::chrono::steady_clock::now();
      auto body = nlohmann::json::parse(req.body, nullptr, false);
      if (body.is_object()) {
        p.wait = body.value("wait", false);
        p.needCreds = body.value("need_creds", false);
        p.configRev = body.value("config_rev", std::int64_t{0});
        p.state = body.value("state", nlohmann::json());
      }
      p.authorization = req.get_header_value("Authorization");
      Answer answer{200, "{}", {}};
      bool scripted = false;
      {
        std::lock_guard lk(s->mu);
        s->polls.push_back(std::move(p));
        if (!s->script.empty()) {
          answer = s->script.front();
          s->script.pop_front();
          scripted = true;
        }
      }
      s->cv.notify_all();
      if (!scripted && body.is_object() && body.value("wait", false)) server.stall(s->hold.load());
      res.status = answer.status;
      for (const auto& [name, value] : answer.headers) res.set_header(name, value);
      res.set_content(answer.body, "application/json");
    });
  }

  // How long an unscripted long poll is held before the empty answer.
  void setHold(std::chrono::milliseconds d) { s_->hold = d; }
  std::chrono::milliseconds hold() const { return s_->hold; }

  // Answers the next unanswered polls in order, at once; afterwards polls get 200 "{}".
  void script(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
    std::lock_guard lk(s_->mu);
    s_->script.push_back({status, std::move(body), std::move(headers)});
  }

  std::vector<SeenPoll> polls() const {
    std::lock_guard lk(s_->mu);
    return s_->polls;
  }

  // Waits until n polls have arrived (or the timeout); gives them.
  std::vector<SeenPoll> waitFor(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
    std::unique_lock lk(s_->mu);
    s_->cv.wait_for(lk, timeout, [&] { return s_->polls.size() >= n; });
    return s_->polls;
  }

 private:
  struct Answer {
    int status;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  struct Shared {
    std::atomic<std::chrono::milliseconds> hold{std::chrono::milliseconds(20)};
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Answer> script;
    std::vector<SeenPoll> polls;
  };
  std::shared_ptr<Shared> s_ = std::make_shared<Shared>();
};

}  // namespace stv::test
