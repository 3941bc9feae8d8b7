// The agent's side: enrolment, polls, reports, listings, settings upload, update offer, downloads.
#include <algorithm>
#include <chrono>

#include "base/files.hpp"
#include "devserver/downloads.hpp"
#include "devserver/http_util.hpp"
#include "devserver/routes.hpp"
#include "shared/types.hpp"

namespace stv::dev {

namespace {

using httplib::Request;
using httplib::Response;
using Handler = httplib::Server::Handler;

// The JSON breaks off inside its first command, so parsing fails although the HTTP answer itself
// is complete. A short body, by contrast, breaks the transfer.
constexpr const char* kBrokenBody = R"({"config_rev":1,"commands":[{"id":)";
// The update check, the engine download and the agent's download path all use this one value, so
// they change together.
constexpr const char* kPlatform = "darwin-amd64";

// Answers from a fault rule when one applies to the path; a delay alone lets the real answer follow.
// The answer keeps its announced length but the connection ends after half of the body.
void cutInHalf(Response& res) {
  // A plain body is first turned into a provider, so that files already being streamed and
  // ordinary answers can be cut by the same wrapper below. The lambda keeps its own copy of the
  // body, as it runs after the handler has returned.
  if (!res.content_provider_) {
    std::string body = std::move(res.body);
    res.body.clear();
    res.set_content_provider(body.size(), res.get_header_value("Content-Type"),
                             [body](size_t offset, size_t length, httplib::DataSink& sink) {
                               return sink.write(body.data() + offset, length);
                             });
  }
  // For 101 bytes half is 50: the first call passes on at most 50 bytes, and the call at offset 50
  // returns false, which ends the transfer while the announced length is still 101.
  const size_t half = res.content_length_ / 2;
  // The old provider is copied into inner before the assignment, so the new one wraps it and not
  // itself.
  res.content_provider_ = [inner = res.content_provider_, half](size_t offset, size_t length, httplib::DataSink& sink) {
    if (offset >= half) return false;
    return inner(offset, std::min(length, half - offset), sink);
  };
}

// The delay comes first and can be combined with the other faults. A broken body wins over a plain
// status, and both return without running the handler, so shortening applies only to real answers.
// Services is held by reference and must outlive the returned handler.
Handler withFaults(Services& s, Handler h) {
  return [&s, h = std::move(h)](const Request& req, Response& res) {
    bool shorten = false;
    if (auto f = s.faults.take(req.path)) {
      shorten = f->ShortBody;
      if (f->DelayMs > 0) s.stop.sleepFor(std::chrono::milliseconds(f->DelayMs));
      if (f->BrokenBody) {
        replyJSON(res, kBrokenBody, f->Status ? static_cast<int>(f->Status) : 200);
        return;
      }
      if (f->Status != 0) {
        if (f->Error.empty()) {
          replyJSON(res, "{}", static_cast<int>(f->Status));
        } else {
          replyError(res, static_cast<int>(f->Status), f->Error);
        }
        return;
      }
    }
    h(req, res);
    if (shorten) cutInHalf(res);
  };
}

// The computer id of the request; "" after answering the refusal.
std::string authenticated(Services& s, const Request& req, Response& res) {
  // Callers go by the empty id alone, so the model must return an empty one with every error;
  // otherwise a handler would carry on after the refusal was written.
  auto [id, err] = s.model.authenticate(req.get_header_value("Authorization"));
  if (err) replyRefusal(res, err);
  return id;
}

// The address the agent reached this server by, for links it must find below its base address.
std::string baseURL(const Request& req) {
  std::string host = req.get_header_value("Host");
  // A request without a Host header falls back to the local end of the connection.
  if (host.empty()) host = req.local_addr + ":" + std::to_string(req.local_port);
  return "http://" + host;
}

void enroll(Services& s, const Request& req, Response& res) {
  EnrollReq in;
  if (!readBody(req, res, s.log, in)) return;
  auto [out, err] = s.model.enroll(in.Code, in.State);
  if (err) return replyRefusal(res, err);
  reply(res, out);
}

void poll(Services& s, const Request& req, Response& res) {
  std::string id = authenticated(s, req, res);
  PollReq in;
  // The id is tested first, so the body is not read once a refusal has been written.
  if (id.empty() || !readBody(req, res, s.log, in)) return;
  // Without Wait the hold is zero, so the model is asked not to keep the request open.
  auto hold = in.Wait ? s.opts.pollHold : std::chrono::milliseconds(0);
  auto [out, err] = s.model.poll(id, in, hold);
  if (err) return replyRefusal(res, err);
  reply(res, out);
}

void result(Services& s, const Request& req, Response& res) {
  std::string id = authenticated(s, req, res);
  ListDirResult in;
  if (id.empty() || !readBody(req, res, s.log, in)) return;
  if (auto err = s.model.storeListing(id, in)) return replyRefusal(res, err);
  replyOK(res);
}

void job(Services& s, const Request& req, Response& res) {
  std::string id = authenticated(s, req, res);
  JobReport in;
  if (id.empty() || !readBody(req, res, s.log, in)) return;
  if (auto err = s.model.storeReport(id, in)) return replyRefusal(res, err);
  replyOK(res);
}

void config(Services& s, const Request& req, Response& res) {
  std::string id = authenticated(s, req, res);
  ConfigReq in;
  if (id.empty() || !readBody(req, res, s.log, in)) return;
  auto [rev, err] = s.model.uploadConfig(id, in.Config);
  if (err) return replyRefusal(res, err);
  reply(res, ConfigResp{rev});
}

void update(Services& s, const Request& req, Response& res) {
  if (authenticated(s, req, res).empty()) return;
  // Another platform, or no version on offer, still gets a successful answer, with this UpdateInfo
  // left at its defaults.
  UpdateInfo out;
  UpdateOffer offer = s.model.updateOffer();
  bool ours = req.get_param_value("os") + "-" + req.get_param_value("arch") == kPlatform;
  if (ours && !offer.Version.empty()) {
    // An offer without its own URL points to this server's download path, which must match the
    // agentDownload route below.
    std::string url = offer.URL.empty() ? baseURL(req) + "/dl/agent/" + kPlatform : offer.URL;
    out = UpdateInfo{offer.Version, url, offer.SHA256};
  }
  reply(res, out);
}

void engine(Services& s, const Request& req, Response& res) {
  // The match is the last path segment, captured by the route's pattern. A wrong platform, no
  // configured file and a file that serveFile turns down all end in the same 404.
  if (req.matches[1] == kPlatform && !s.opts.engineFile.empty() && serveFile(s.opts.engineFile, res)) return;
  replyError(res, 404, "The backup engine is not offered for this system.");
}

void agentDownload(Services& s, const Request&, Response& res) {
  // The version decides whether there is an offer, so an update file in the data folder is not
  // served without one.
  if (!s.model.updateOffer().Version.empty() && serveFile(joinPath(s.opts.dataDir, kUpdateFile), res)) return;
  replyError(res, 404, "No agent update is offered.");
}

}  // namespace

void addAgentRoutes(httplib::Server& svr, Services& s) {
  // Every route is wrapped in withFaults, so a fault rule acts before the caller is authenticated.
  // The function pointer is captured by value because the parameter is gone once bind returns.
  auto bind = [&s](void (*fn)(Services&, const Request&, Response&)) {
    return withFaults(s, [&s, fn](const Request& req, Response& res) { fn(s, req, res); });
  };
  svr.Post("/api/agent/enroll", bind(enroll));
  svr.Post("/api/agent/poll", bind(poll));
  svr.Post("/api/agent/result", bind(result));
  svr.Post("/api/agent/job", bind(job));
  svr.Post("/api/agent/config", bind(config));
  svr.Get("/api/agent/update", bind(update));
  svr.Get("/dl/engine/([^/]+)", bind(engine));
  svr.Get(std::string("/dl/agent/") + kPlatform, bind(agentDownload));
}

}  // namespace stv::dev
