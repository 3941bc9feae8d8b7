#pragma once
// The management server's poll endpoint with scripted answers, recording every poll it gets.
#include <chrono>
#include <condition_variable>
#include <deque>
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
  // An unscripted long poll is held this long before the empty answer.
  std::chrono::milliseconds hold{20};

  explicit PollServer(FakeServer& server) {
    server.on("POST", "/api/agent/poll", [this](const httplib::Request& req, httplib::Response& res) {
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
      std::pair<int, std::string> answer{200, "{}"};
      bool scripted = false;
      {
        std::lock_guard lk(mu_);
        polls_.push_back(p);
        if (!script_.empty()) {
          answer = script_.front();
          script_.pop_front();
          scripted = true;
        }
      }
      cv_.notify_all();
      if (!scripted && p.wait) std::this_thread::sleep_for(hold);
      res.status = answer.first;
      res.set_content(answer.second, "application/json");
    });
  }

  // Answers the next unanswered polls in order; afterwards polls get 200 "{}".
  void script(int status, std::string body) {
    std::lock_guard lk(mu_);
    script_.emplace_back(status, std::move(body));
  }

  std::vector<SeenPoll> polls() const {
    std::lock_guard lk(mu_);
    return polls_;
  }

  // Waits until n polls have arrived (or the timeout); gives them.
  std::vector<SeenPoll> waitFor(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, timeout, [&] { return polls_.size() >= n; });
    return polls_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<std::pair<int, std::string>> script_;
  std::vector<SeenPoll> polls_;
};

}  // namespace stv::test
