// The server request layer: headers, identity, the answer bound and refusal sentences.
#include <fmt/format.h>

#include <cstdlib>
#include <ctime>

#include "agent/core/version.hpp"
#include "agent/server/retry_after.hpp"
#include "agent/server/server_link.hpp"
#include "base/http_date.hpp"

namespace stv {

namespace {

inline constexpr std::size_t kMaxAnswerBytes = 8 * 1024 * 1024;

struct ServerErrorBody {
  std::string Error;
  static const json::Fields<ServerErrorBody>& jsonFields() {
    static const json::Fields<ServerErrorBody> f{json::field("error", &ServerErrorBody::Error)};
    return f;
  }
};

}  // namespace

Error ServerLink::exchange(const Context& ctx, const std::string& method, const std::string& path,
                           const std::optional<std::string>& body, std::string& answer) const {
  HttpRequest req;
  req.method = method;
  req.url = server_ + path;
  req.body = body;
  req.maxBody = kMaxAnswerBytes;
  req.headers = {{"Content-Type", "application/json"}, {"User-Agent", std::string("StavenorBackup/") + kAgentVersion}};
  State s = st_.get();
  if (!s.ComputerID.empty()) req.headers.emplace_back("Authorization", "Bearer " + s.ComputerID + "." + s.Secret);

  HttpResponse resp;
  if (auto err = http_.send(ctx.withTimeout(timing_.requestTimeout), req, resp)) return err;
  noteServerDate(resp.date);
  if (resp.status == 200) {
    // A body cut at the bound simply fails to decode.
    answer = std::move(resp.body);
    return {};
  }
  ServerErrorBody refusal;
  (void)json::decode(resp.body, refusal);  // no sentence in it: the status speaks below
  if (refusal.Error.empty()) {
    refusal.Error = fmt::format("The Stavenor server answered with an error ({}).", resp.status);
  }
  // Only a server that is busy or down for a while says when to come back.
  std::optional<std::chrono::seconds> retryAfter;
  if (resp.status == 429 || resp.status == 503) retryAfter = parseRetryAfter(resp.retryAfter, ::time(nullptr));
  return Error::http(static_cast<int>(resp.status), refusal.Error, retryAfter);
}

// A clock this far off makes storage refuse the computer's requests (S3 allows 15 minutes).
inline constexpr std::int64_t kSkewWorthALine = 5 * 60;

void ServerLink::noteServerDate(const std::string& date) const {
  auto server = parseHttpDate(date);
  if (!server) return;
  const std::int64_t ahead = static_cast<std::int64_t>(::time(nullptr)) - *server;
  bool newlyOff = false;
  {
    MutexLock lk(mu_);
    newlyOff = std::abs(ahead) >= kSkewWorthALine && (!clockAhead_ || std::abs(*clockAhead_) < kSkewWorthALine);
    clockAhead_ = ahead;
  }
  if (newlyOff)
    log_.logf("this computer's clock is {} s {} the server's", std::abs(ahead), ahead > 0 ? "ahead of" : "behind");
}

std::optional<std::int64_t> ServerLink::clockAhead() const {
  MutexLock lk(mu_);
  return clockAhead_;
}

}  // namespace stv
