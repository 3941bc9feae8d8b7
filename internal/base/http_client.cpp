#include "base/http_client.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/child_fds.hpp"
#include "base/mutex.hpp"
#include "base/text.hpp"

namespace stv {

// DNS answers and TLS sessions are shared between requests of all threads. Connections are not:
// libcurl does not support one connection cache used by threads at once. Each request takes a
// multi handle, whose own cache keeps its connections, from a pool and puts it back when done.
struct HttpClient::Shared {
  static constexpr std::size_t kMaxIdle = 4;
  CURLSH* handle = nullptr;
  Mutex locks[CURL_LOCK_DATA_LAST];
  Mutex poolMu;
  std::vector<CURLM*> idle STV_GUARDED_BY(poolMu);

  Shared() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
    handle = curl_share_init();
    curl_share_setopt(handle, CURLSHOPT_LOCKFUNC, &Shared::lock);
    curl_share_setopt(handle, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    curl_share_setopt(handle, CURLSHOPT_USERDATA, this);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Shared() {
    for (CURLM* m : idle) curl_multi_cleanup(m);
    curl_share_cleanup(handle);
  }

  CURLM* takeMulti() {
    MutexLock lk(poolMu);
    if (idle.empty()) return curl_multi_init();
    CURLM* m = idle.back();
    idle.pop_back();
    return m;
  }
  void giveBack(CURLM* m) {
    MutexLock lk(poolMu);
    if (idle.size() < kMaxIdle) {
      idle.push_back(m);
      return;
    }
    lk.unlock();
    curl_multi_cleanup(m);
  }

  // libcurl takes a lock in one call and lets go of it in another, which the analysis cannot pair.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) STV_NO_THREAD_SAFETY_ANALYSIS {
    static_cast<Shared*>(self)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) STV_NO_THREAD_SAFETY_ANALYSIS {
    static_cast<Shared*>(self)->locks[data].unlock();
  }
};

HttpClient::HttpClient(std::chrono::milliseconds timeout, HttpOptions options)
    : timeout_(timeout), options_(std::move(options)), shared_(std::make_unique<Shared>()) {}
HttpClient::~HttpClient() = default;

namespace {

struct BodySink {
  HttpResponse* resp;
  std::size_t max;
  const HttpRequest* req;
  CURL* easy;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  size_t len = size * n;
  // Returning fewer bytes than were given makes libcurl end the transfer with a write error. A
  // callback that refuses data therefore fails the request, as truncated stays false.
  if (sink->req->onBody) return sink->req->onBody(std::string_view(data, len)) ? len : 0;
  // With max 10 and 8 bytes held, room is 2: a block of 5 appends 2, sets truncated and stops,
  // while a block of 2 still fits.
  size_t room = sink->max - sink->resp->body.size();
  if (len > room) {
    sink->resp->body.append(data, room);
    sink->resp->truncated = true;
    return 0;  // stops the transfer: the rest is not read
  }
  sink->resp->body.append(data, len);
  return len;
}

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), s.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

// Header lines arrive one by one; a status line starts a head (interim 1xx heads and redirects
// come before the last) and the empty line ends it.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  constexpr std::string_view kRetryAfter = "retry-after:", kDate = "date:";
  if (startsWithNoCase(line, "http/")) {
    sink->resp->retryAfter.clear();
    sink->resp->date.clear();
    return len;
  }
  if (startsWithNoCase(line, kRetryAfter)) {
    sink->resp->retryAfter = std::string(trimSpace(line.substr(kRetryAfter.size())));
    return len;
  }
  if (startsWithNoCase(line, kDate)) {
    sink->resp->date = std::string(trimSpace(line.substr(kDate.size())));
    return len;
  }
  if (line != "\r\n" && line != "\n") return len;
  if (!sink->req->onHead) return len;
  long status = 0;
  curl_easy_getinfo(sink->easy, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200) return len;
  curl_off_t length = -1;
  curl_easy_getinfo(sink->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  return sink->req->onHead(status, static_cast<std::int64_t>(length)) ? len : 0;
}

}  // namespace

// Owns what one request uses of libcurl. The easy handle leaves the multi handle before that goes
// back to the pool for another request, and the header list is freed last because the easy handle
// refers to it.
struct HttpClient::Handles {
  Shared& pool;
  CURL* easy = curl_easy_init();
  CURLM* multi = pool.takeMulti();
  curl_slist* headers = nullptr;
  explicit Handles(Shared& p) : pool(p) {}
  ~Handles() {
    if (multi) {
      curl_multi_remove_handle(multi, easy);
      pool.giveBack(multi);
    }
    curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
  }
};

namespace {

// Wakes a request's wait when its context is cancelled: a pipe among the descriptors the wait
// watches, since curl_multi_poll and curl_multi_wakeup are newer than the libcurl of macOS 11.
class WakePipe {
 public:
  WakePipe() = default;
  ~WakePipe() {
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  WakePipe(const WakePipe&) = delete;
  WakePipe& operator=(const WakePipe&) = delete;
  bool open() {
    if (!makeCloexecPipe(fds_)) return false;
    // Never blocks: one byte waiting is enough to wake the wait.
    for (int fd : fds_) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return true;
  }
  int readEnd() const { return fds_[0]; }
  void kick() { (void)!::write(fds_[1], "x", 1); }

 private:
  int fds_[2] = {-1, -1};
};

// curl's account of a failure may quote the proxy or the address as given, user name and password
// included ("Unsupported proxy scheme for 'foo://user:pass@host'"): they are hidden, in quotes and
// after "://", before the text goes into an error.
std::string hideCredentials(std::string_view text) {
  std::string out(text);
  // Everything before the last "@" of out[from, end), after a "://" there, becomes "***".
  auto hideBefore = [&out](std::size_t from, std::size_t end) {
    if (end <= from) return;
    std::size_t at = out.rfind('@', end - 1);
    if (at == std::string::npos || at < from) return;
    std::size_t scheme = out.find("://", from);
    std::size_t start = scheme != std::string::npos && scheme < at ? scheme + 3 : from;
    if (start < at) out.replace(start, at - start, "***");
  };
  // A quoted text is the proxy or address as given, spaces and all.
  for (std::size_t open = out.find('\''); open != std::string::npos; open = out.find('\'', open + 1)) {
    std::size_t close = out.find('\'', open + 1);
    if (close == std::string::npos) break;
    hideBefore(open + 1, close);
    open = out.find('\'', open + 1);  // its closing quote, after the change
  }
  // Unquoted, a password may hold a "/": only a space or a quote ends the address.
  for (std::size_t scheme = out.find("://"); scheme != std::string::npos; scheme = out.find("://", scheme + 3)) {
    std::size_t end = out.find_first_of(" \t'\"", scheme + 3);
    hideBefore(scheme, end == std::string::npos ? out.size() : end);
  }
  return out;
}

// A line break in a value would end the header early and start another one.
bool hasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7F;
  });
}

}  // namespace

Error HttpClient::send(const Context& ctx, const HttpRequest& req, HttpResponse& resp) const {
  resp = HttpResponse{};
  if (ctx.done()) return Error::fail("request cancelled");
  for (const auto& [name, value] : req.headers) {
    if (hasControl(name) || hasControl(value)) return Error::fail("a request header holds a control character");
  }
  Handles h(*shared_);
  if (!h.easy || !h.multi) return Error::fail("cannot create an HTTP request");

  CURL* e = h.easy;
  BodySink sink{&resp, req.maxBody, &req, e};
  // curl's own account of a failure names what went wrong (which certificate check, which host).
  char detail[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_SHARE, shared_->handle);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  if (!options_.proxy.empty()) {
    curl_easy_setopt(e, CURLOPT_PROXY, options_.proxy.c_str());
    if (!options_.noProxy.empty()) curl_easy_setopt(e, CURLOPT_NOPROXY, options_.noProxy.c_str());
  }
  if (!options_.caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, options_.caFile.c_str());
  // After the proxy options: this one overrides them.
  if (req.direct) curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);
  if (!req.onBody) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &sink);
  if (req.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (req.body) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body->data());
  } else if (req.method == "POST") {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
  }
  // curl adds "Expect: 100-continue" for larger bodies, which costs a round trip.
  h.headers = curl_slist_append(h.headers, "Expect:");
  for (const auto& [name, value] : req.headers) {
    h.headers = curl_slist_append(h.headers, (name + ": " + value).c_str());
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, h.headers);
  curl_multi_add_handle(h.multi, e);

  CURLM* multi = h.multi;
  WakePipe wake;
  if (!wake.open()) return Error::fail("cannot create an HTTP request").because(errnoError("pipe", errno));
  auto wakeId = ctx.onCancel([&wake] { wake.kick(); });
  curl_waitfd woken{wake.readEnd(), CURL_WAIT_POLLIN, 0};
  CURLcode result = CURLE_OK;
  bool finished = false;
  while (!finished) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    int queued = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &queued)) {
      if (m->msg == CURLMSG_DONE) {
        result = m->data.result;
        finished = true;
      }
    }
    if (finished) break;
    if (ctx.done()) break;
    int waitMs = 1000;
    if (auto dl = ctx.deadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - ctx.now()).count();
      if (left < waitMs) waitMs = left < 0 ? 0 : static_cast<int>(left) + 1;
    }
    curl_multi_wait(multi, &woken, 1, waitMs, nullptr);
  }
  // Once this returns, no cancel callback is running or will run, so the pipe may go.
  ctx.removeOnCancel(wakeId);

  if (!finished) {
    return Error::fail(ctx.reason() == Context::Reason::DeadlineExceeded ? "request deadline exceeded"
                                                                         : "request cancelled");
  }
  if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && resp.truncated)) {
    // The code and the system's reason (a refused connection, an unreachable network) say what
    // the sentence may not.
    long osErr = 0;
    curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &osErr);
    Error lower = Error::fail("curl error " + std::to_string(static_cast<int>(result)));
    if (osErr != 0) lower = std::move(lower).because(std::strerror(static_cast<int>(osErr)));
    return Error::fail("request failed: " + hideCredentials(detail[0] ? detail : curl_easy_strerror(result)))
        .because(std::move(lower));
  }
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &resp.status);
  return {};
}

}  // namespace stv
