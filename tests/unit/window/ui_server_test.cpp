// The window server: its port and ui.json, the entry page and handshake, the font, WindowURL, and
// how it holds up against idle time, slow clients and oversized heads.
#include <dirent.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "agent/window/ui_info.hpp"
#include "agent/window/ui_launch.hpp"
#include "agent/window/ui_listener.hpp"
#include "base/fd_limit.hpp"
#include "poll_server.hpp"
#include "window_fixture.hpp"

using namespace std::chrono_literals;
using stv::test::HeaderList;
using stv::test::RawConn;
using stv::test::rawExchange;
using stv::test::rawRequest;
using stv::test::readText;
using stv::test::WindowTest;
using stv::test::writeText;

namespace {

// Both the lasting token and the session have this form: exactly 40 digits, lower case only, so
// "A" fails as much as a missing digit does.
bool lowerHex40(const std::string& s) {
  return s.size() == 40 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Reads from the source tree, so the tests compare the served page and font with the files
// themselves instead of a copy of their text.
std::string sourceFile(const std::string& rel) { return readText(std::string(STV_SOURCE_DIR) + "/" + rel); }

// Holds a loopback port the way another program might: listening, with SO_REUSEPORT as well.
class PortHolder {
 public:
  // A constructor cannot use the ASSERT macros, so success is kept in held_ and each test asks
  // held() before it relies on the port being taken.
  explicit PortHolder(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int yes = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Nothing here accepts a connection. The system still completes connections up to the backlog,
    // so to a client this is a program that takes the connection and then says nothing.
    held_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4) == 0;
  }
  ~PortHolder() { ::close(fd_); }
  bool held() const { return held_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};

#ifdef __linux__
// Context switches of every thread of this process but the calling one.
long otherThreadsSwitches() {
  // A sum since each thread began, so only the difference between two calls says anything about a
  // period of time.
  long total = 0;
  // The calling thread sleeps and wakes between two measurements, and its own switches must not be
  // counted.
  const std::string self = std::to_string(::gettid());
  DIR* d = ::opendir("/proc/self/task");
  while (const dirent* e = ::readdir(d)) {
    std::string tid = e->d_name;
    if (tid == "." || tid == ".." || tid == self) continue;
    // A thread may end between the listing and this line. The file then does not open, the loop
    // below reads nothing and the thread adds 0.
    std::ifstream in("/proc/self/task/" + tid + "/status");
    std::string line;
    while (std::getline(in, line)) {
      // Each status file has two matching lines, one for voluntary and one for involuntary
      // switches, and both are added: 12 and 3 give 15.
      if (line.find("ctxt_switches:") != std::string::npos) total += std::stol(line.substr(line.find(':') + 1));
    }
  }
  ::closedir(d);
  return total;
}
#endif

class WindowServer : public WindowTest {
 protected:
  // A new agent process on the same data directory, its window from first.
  void restart(int first, int count = 1) {
    // Only makes the agent. The window comes up with startUI() or Run(), and until a test copies
    // the new values, the fixture's port, base and session are still those of the run before.
    options.ui.firstPort = first;
    options.ui.portCount = count;
    makeAgent();
  }

  // Reads the file anew on each call, so it shows what the latest run has written.
  stv::uiInfoRead info() const { return stv::readUIInfo(dir.path()); }
};

}  // namespace

TEST_F(WindowServer, InfoFileIsOwnerOnlyFromItsCreationAndTheTokenOutlivesARestart) {
  EXPECT_TRUE(lowerHex40(token)) << token;
  EXPECT_GE(port, options.ui.firstPort);
  EXPECT_LT(port, options.ui.firstPort + options.ui.portCount);
  // Compares the whole text, so the order of the keys and the lack of a final newline are fixed as
  // well.
  EXPECT_EQ(readText(dir / "ui.json"), "{\"port\":" + std::to_string(port) + ",\"token\":\"" + token + "\"}");
  EXPECT_EQ(stv::test::modeOf(dir / "ui.json"), 0600);

  // A file from a run on another port: the token stays, the port is chosen afresh. Even with no
  // umask to narrow it the file is never created wider.
  const int first = stv::test::freePorts(3);
  // The file names the last port of the new range. With first = 50000 it says 50002, and a server
  // that went by the file would end up there, while one that searches from the start takes 50000
  // or 50001.
  ASSERT_FALSE(stv::writeUIInfo(dir.path(), first + 2, token));
  restart(first, 3);
  // The umask belongs to the whole process, so it is put back right after the start and before the
  // ASSERT, which may leave the test.
  const mode_t before = ::umask(0);
  auto err = agent->startUI();
  ::umask(before);
  ASSERT_FALSE(err) << err.message();
  // From the start of its range, not the file's port; a test running beside may have taken the first.
  EXPECT_GE(agent->uiPort(), first);
  EXPECT_LT(agent->uiPort(), first + 2);
  EXPECT_EQ(agent->uiToken(), token);
  EXPECT_EQ(info().port, agent->uiPort());
  EXPECT_EQ(stv::test::modeOf(dir / "ui.json"), 0600);
  // No temporary file may stay beside ui.json, since it would hold the token too.
  EXPECT_EQ(stv::test::tempsOf(dir / "ui.json"), std::vector<std::string>{});
}

TEST_F(WindowServer, AnInvalidInfoFileGivesANewToken) {
  // A token of the right form, so that the first and fourth case show it being dropped because of
  // the rest of the file: a port of 0 or a missing end makes the whole file count for nothing.
  const std::string old = std::string(40, 'a');
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"port 0", R"({"port":0,"token":")" + old + "\"}"},
      {"empty token", R"({"port":47615,"token":""})"},
      {"no token", R"({"port":47615})"},
      {"not JSON", R"({"port":47615,"token":")" + old},
      {"token of the wrong type", R"({"port":47615,"token":12})"},
  };
  for (const auto& c : cases) {
    writeText(dir / "ui.json", c.text);
    restart(stv::test::freePorts(3), 3);
    ASSERT_FALSE(agent->startUI()) << c.name;
    EXPECT_TRUE(lowerHex40(agent->uiToken())) << c.name;
    EXPECT_NE(agent->uiToken(), old) << c.name;
    // The fixture's agent had this token. Being different from it as well shows that the new one
    // comes neither from the file nor from the earlier run.
    EXPECT_NE(agent->uiToken(), token) << c.name;
    EXPECT_EQ(info().token, agent->uiToken()) << c.name;
  }
}

TEST_F(WindowServer, ATakenPortIsRefusedAndTheServerMovesToTheNext) {
  const int first = stv::test::freePorts(3);
  PortHolder other(first);
  ASSERT_TRUE(other.held());
  // Binding really fails on the taken port, even against a holder that allows port sharing.
  stv::LoopbackServer probe(stv::ListenerLimits{});
  // A range of one port leaves nowhere to move to, so the failure comes back as port 0 and an
  // error. The rfind from position 0 checks only how the message begins, as its end is the
  // system's own text.
  auto [none, bindErr] = probe.bindFirstFree(first, 1);
  EXPECT_EQ(none, 0);
  EXPECT_EQ(bindErr.message().rfind("listen tcp 127.0.0.1:" + std::to_string(first) + ": ", 0), 0u)
      << bindErr.message();

  restart(first, 3);
  ASSERT_FALSE(agent->startUI());
  EXPECT_EQ(agent->uiPort(), first + 1);
  EXPECT_EQ(info().port, first + 1);
  // Takes session and base from the agent directly, because the fixture's values belong to the run
  // before the restart.
  HeaderList h{{"Host", "127.0.0.1:" + std::to_string(first + 1)}, {"Cookie", "stv_ui=" + agent->uiSession()}};
  EXPECT_EQ(rawExchange(first + 1, rawRequest("GET", agent->uiBase() + "api/state", h)).status, 200);
}

TEST_F(WindowServer, EntryPageHandshakeFallbackAndNotFound) {
  const std::string page = sourceFile("internal/agent/window/ui/index.html");
  const std::string fallback =
      "<!DOCTYPE html><meta charset=\"utf-8\"><title>Stavenor Backup</title>"
      "<body style=\"font:16px system-ui;padding:40px;color:#0D1B17\">Open Stavenor Backup from its shortcut in "
      "Applications to manage this computer's backup.</body>";
  // The path ties the cookie to the address of this run's window, so a browser does not send it
  // for "/" or for another run's address.
  const std::string cookie = "stv_ui=" + session + "; Path=" + base + "; HttpOnly; SameSite=Strict";
  // Keeps the length and stays a hex digit, so only the comparison of the value itself can turn it
  // away.
  std::string wrong = token;
  wrong[0] = wrong[0] == 'f' ? 'e' : 'f';
  const HeaderList plain{{"Host", host()}};
  const HeaderList withCookie = authed();
  const HeaderList withToken{{"Host", host()}, {"Cookie", "stv_ui=" + token}};
  const HeaderList local{{"Host", "localhost:" + std::to_string(port)}, {"Cookie", "stv_ui=" + session}};
  const HeaderList ipv6{{"Host", "[::1]:" + std::to_string(port)}, {"Cookie", "stv_ui=" + session}};
  // Has the form of a real base, 32 characters between two slashes, and differs only in naming no
  // window of this run.
  const std::string otherBase = "/" + std::string(32, '0') + "/";
  // The host is judged first: under an IPv6 host even the right token gets 404. After that the
  // address decides. "/" takes a token or shows the fallback, even to a client with the cookie,
  // and only the window's own address gives the page, for which the session is needed and the
  // lasting token is not enough.
  const struct {
    const char* name;
    const char* method;
    std::string target;
    HeaderList headers;
    int status;
    std::string body;       // "page", "fallback" or the exact body
    std::string setCookie;  // exact Set-Cookie, "" for none
  } cases[] = {
      {"right token", "GET", "/?t=" + token, plain, 303, "", cookie},
      {"right token, first of two", "GET", "/?t=" + token + "&t=x", plain, 303, "", cookie},
      {"wrong token", "GET", "/?t=" + wrong, plain, 303, "", ""},
      {"shorter token", "GET", "/?t=" + token.substr(1), plain, 303, "", ""},
      {"empty token is no token", "GET", "/?t=", plain, 200, "fallback", ""},
      {"entry without cookie", "GET", "/", plain, 200, "fallback", ""},
      {"entry with cookie", "GET", "/", withCookie, 200, "fallback", ""},
      {"window with cookie", "GET", base, withCookie, 200, "page", ""},
      {"window without cookie", "GET", base, plain, 200, "fallback", ""},
      {"window with the lasting token as cookie", "GET", base, withToken, 200, "fallback", ""},
      {"window, localhost", "GET", base, local, 200, "page", ""},
      {"window, other query", "GET", base + "?x=1", withCookie, 200, "page", ""},
      {"window, any method", "POST", base, withCookie, 200, "page", ""},
      {"IPv6 host", "GET", base, ipv6, 404, "404 page not found", ""},
      {"IPv6 host with token",
       "GET",
       "/?t=" + token,
       {{"Host", "[::1]:" + std::to_string(port)}},
       404,
       "404 page not found",
       ""},
      {"no host", "GET", "/", {{"Cookie", "stv_ui=" + session}}, 404, "404 page not found", ""},
      {"index.html", "GET", base + "index.html", withCookie, 404, "404 page not found", ""},
      {"favicon", "GET", "/favicon.ico", withCookie, 404, "404 page not found", ""},
      {"api outside the window", "GET", "/api/state", withCookie, 404, "404 page not found", ""},
      {"another run's window", "GET", otherBase + "api/state", withCookie, 404, "404 page not found", ""},
      {"window without its slash", "GET", base.substr(0, base.size() - 1), withCookie, 404, "404 page not found", ""},
      {"under api", "GET", base + "api/nothing", withCookie, 404, "404 page not found", ""},
      {"api with a slash", "GET", base + "api/state/", withCookie, 404, "404 page not found", ""},
  };
  for (const auto& c : cases) {
    auto a = rawExchange(port, rawRequest(c.method, c.target, c.headers));
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(a.header("Set-Cookie"), c.setCookie) << c.name;
    // The window's address must never reach another site through a link or a fetch.
    EXPECT_EQ(a.header("Referrer-Policy"), "no-referrer") << c.name;
    if (c.status == 303) {
      // A right token leads to the window and a wrong one back to the entry page. Neither address
      // carries the token on.
      EXPECT_EQ(a.header("Location"), c.setCookie.empty() ? "/" : base) << c.name;
      continue;
    }
    const std::string want = c.body == "page" ? page : c.body == "fallback" ? fallback : c.body;
    EXPECT_EQ(a.body, want) << c.name;
    if (c.status == 404) {
      EXPECT_EQ(a.header("Content-Type"), "text/plain; charset=utf-8") << c.name;
      continue;
    }
    EXPECT_EQ(a.header("Content-Type"), "text/html; charset=utf-8") << c.name;
    EXPECT_EQ(a.header("Cache-Control"), "no-store") << c.name;
    EXPECT_EQ(a.header("X-Frame-Options"), "DENY") << c.name;
    EXPECT_EQ(a.header("X-Content-Type-Options"), "nosniff") << c.name;
    EXPECT_EQ(a.header("Content-Security-Policy"),
              "default-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'self'; frame-ancestors "
              "'none'; form-action 'self'; object-src 'none'")
        << c.name;
  }
}

TEST_F(WindowServer, TheCookieNeitherCarriesTheTokenNorOutlivesTheRun) {
  EXPECT_TRUE(lowerHex40(session)) << session;
  EXPECT_NE(session, token);
  // 32 characters and the slash on either side.
  EXPECT_EQ(base.size(), 34u) << base;
  // Copied before the restart, to be compared with the new run's values and sent to it.
  const std::string oldBase = base, oldSession = session;
  restart(stv::test::freePorts(3), 3);
  ASSERT_FALSE(agent->startUI());
  // host() is built from port, so port has to be renewed before any of the headers below are put
  // together.
  port = agent->uiPort();
  EXPECT_EQ(agent->uiToken(), token);
  EXPECT_NE(agent->uiBase(), oldBase);
  EXPECT_NE(agent->uiSession(), oldSession);
  const HeaderList oldCookie{{"Host", host()}, {"Cookie", "stv_ui=" + oldSession}};
  // The old address no longer exists in the new run, hence 404. At the new address the old cookie
  // gets as far as the guard, which answers 403.
  EXPECT_EQ(rawExchange(port, rawRequest("GET", oldBase + "api/state", oldCookie)).status, 404);
  EXPECT_EQ(rawExchange(port, rawRequest("GET", agent->uiBase() + "api/state", oldCookie)).status, 403);
  // The lasting token still opens the new run's window.
  auto entry = rawExchange(port, rawRequest("GET", "/?t=" + token, {{"Host", host()}}));
  EXPECT_EQ(entry.header("Location"), agent->uiBase());
}

TEST_F(WindowServer, ALaunchTokenSetsTheWindowCookieOnce) {
  const HeaderList plain{{"Host", host()}};
  const std::string cookie = "stv_ui=" + session + "; Path=" + base + "; HttpOnly; SameSite=Strict";
  // Is given nothing but the data directory and no connection to the server, yet the running
  // server has to accept the result.
  auto [once, err] = stv::newLaunchToken(dir.path());
  ASSERT_FALSE(err) << err.message();
  std::string wrong = once;
  wrong[5] = wrong[5] == 'f' ? 'e' : 'f';
  // The wrong guess has to come before the right token: only then does the next answer show that a
  // failed try leaves the token usable.
  EXPECT_EQ(rawExchange(port, rawRequest("GET", "/?t=" + wrong, plain)).header("Set-Cookie"), "");
  auto first = rawExchange(port, rawRequest("GET", "/?t=" + once, plain));
  EXPECT_EQ(first.status, 303);
  EXPECT_EQ(first.header("Set-Cookie"), cookie) << "a wrong guess does not use the token up";
  EXPECT_EQ(first.header("Location"), base);
  // The second use is answered like a wrong token, with a redirect but no cookie.
  auto again = rawExchange(port, rawRequest("GET", "/?t=" + once, plain));
  EXPECT_EQ(again.status, 303);
  EXPECT_EQ(again.header("Set-Cookie"), "");
}

TEST_F(WindowServer, PageAndFontAreServedAsStaticFiles) {
  const std::string page = sourceFile("internal/agent/window/ui/index.html");
  const std::string font = sourceFile("internal/agent/window/ui/font.woff2");
  ASSERT_GT(page.size(), 20u);

  // Both ends of a byte range are included, so 5-14 is ten bytes and matches substr(5, 10). The
  // size check above makes sure that the range lies inside the page.
  auto part = rawExchange(port, rawRequest("GET", base, authed({{"Range", "bytes=5-14"}})));
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, page.substr(5, 10));
  EXPECT_EQ(part.header("Content-Range"), "bytes 5-14/" + std::to_string(page.size()));

  // Over loopback nothing is compressed, whatever the browser accepts: it only costs time.
  for (const std::string& path : {base, at("/api/state")}) {
    auto whole = rawExchange(port, rawRequest("GET", path, authed({{"Accept-Encoding", "gzip, deflate, br"}})));
    EXPECT_EQ(whole.status, 200) << path;
    EXPECT_FALSE(whole.has("Content-Encoding")) << path;
    if (path == base) {
      EXPECT_EQ(whole.body, page);
    }
  }

  // The font needs no host, cookie or Origin.
  for (const HeaderList& h : {HeaderList{}, HeaderList{{"Host", "evil.example"}}}) {
    auto a = rawExchange(port, rawRequest("GET", "/font.woff2", h));
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, font);
    EXPECT_EQ(a.header("Content-Type"), "font/woff2");
    EXPECT_EQ(a.header("Cache-Control"), "max-age=86400");
  }
}

TEST_F(WindowServer, WindowURLFindsTheRunningAgentOrGivesUp) {
  auto [url, err] = stv::WindowURL(0ms);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(url, "http://127.0.0.1:" + std::to_string(port) + "/?t=" + token);

  // Nobody answers on the port in the file: one attempt even with no time at all, then the error.
  agent.reset();
  // ui.json is still there, since ending the agent does not remove it. The lower bound on the time
  // shows that a refused connection is tried again until the timeout has passed, and the upper one
  // leaves 1.5 s for the last attempt.
  for (auto timeout : {0ms, 600ms}) {
    auto start = std::chrono::steady_clock::now();
    auto [none, gone] = stv::WindowURL(timeout);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(none, "");
    EXPECT_EQ(gone.message(), "Stavenor Backup is not running");
    EXPECT_GE(took, timeout);
    EXPECT_LT(took, timeout + 1500ms);
  }
  ::unlink((dir / "ui.json").c_str());
  EXPECT_EQ(stv::WindowURL(0ms).second.message(), "Stavenor Backup is not running");
}

TEST_F(WindowServer, WindowURLHandsTheTokenOnlyToTheAgentThatHoldsIt) {
  agent.reset();
  // Another program on the port that ui.json still names: one that says nothing, and one that
  // answers every request, echoing what it was asked.
  {
    // The connection succeeds but no answer follows, so WindowURL has to give up by itself, even
    // when it is called with no time at all.
    PortHolder silent(port);
    ASSERT_TRUE(silent.held());
    EXPECT_EQ(stv::WindowURL(0ms).second.message(), "Stavenor Backup is not running");
  }
  httplib::Server squatter;
  std::vector<std::string> asked;
  std::mutex askedMu;
  // Runs on the server's threads, hence the lock. Sending back the request's own c parameter shows
  // that an answer which merely repeats the question does not pass for the agent.
  squatter.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lk(askedMu);
    asked.push_back(req.target);
    res.set_content(req.get_param_value("c"), "text/plain");
  });
  // Bound before the thread starts, so that a port still in use fails here and not unnoticed in
  // the thread.
  ASSERT_TRUE(squatter.bind_to_port("127.0.0.1", port));
  std::thread serving([&] { squatter.listen_after_bind(); });
  for (int i = 0; i < 200 && !squatter.is_running(); i++) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(stv::WindowURL(0ms).second.message(), "Stavenor Backup is not running");
  squatter.stop();
  // Only after the join is it certain that no handler will add to the list any more.
  serving.join();
  std::lock_guard lk(askedMu);
  // Without this the loop below would pass on an empty list and prove nothing.
  ASSERT_FALSE(asked.empty()) << "the squatter was never asked";
  for (const auto& target : asked) EXPECT_EQ(target.find(token), std::string::npos) << target;
}

TEST_F(WindowServer, KeptAliveConnectionsServeSeveralRequestsAndEndWithTheAgent) {
  RawConn c(port);
  std::string keep =
      "GET " + at("/api/state") + " HTTP/1.1\r\nHost: " + host() + "\r\nCookie: stv_ui=" + session + "\r\n\r\n";
  // Both requests go out in one write, so the second is already waiting when the first is answered
  // and must not be lost.
  ASSERT_TRUE(c.send(keep + keep));
  std::string both = c.readAll(300ms);
  // After two answers the connection stays open, because an HTTP/1.1 request that does not ask for
  // a close leaves it usable.
  EXPECT_FALSE(c.closed());
  size_t first = both.find("HTTP/1.1 200 OK");
  ASSERT_NE(first, std::string::npos) << both;
  EXPECT_NE(both.find("HTTP/1.1 200 OK", first + 1), std::string::npos) << both;
  // The idle connection does not hold the agent's end up.
  auto start = std::chrono::steady_clock::now();
  agent.reset();
  // Well below the idle limit, so the connection must have been closed by the shutdown and not by
  // running out of time.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms) << "the idle limit is 5 s";
  // The end of a connection shows only when something is read from it, so closed() is asked after
  // another read.
  c.readAll(1s);
  EXPECT_TRUE(c.closed());
}

#if defined(__SANITIZE_THREAD__)
// GCC defines a macro for ThreadSanitizer while Clang answers through __has_feature. Both ways
// lead to this one name, which the test below asks for.
#define STV_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define STV_TSAN 1
#endif
#endif

TEST_F(WindowServer, AnIdleServerDoesNotWakeUp) {
#if !defined(__linux__) || defined(STV_TSAN)
  GTEST_SKIP() << "counts wake-ups through /proc; ThreadSanitizer's own thread wakes regularly";
#else
  // A request first, so that the serving threads exist and have gone back to waiting.
  ASSERT_EQ(get("/api/state").status, 200);
  // Gives the threads time to finish with the request, whose own switches would otherwise fall
  // into the measured second.
  std::this_thread::sleep_for(200ms);
  long before = otherThreadsSwitches();
  std::this_thread::sleep_for(1s);
  long woke = otherThreadsSwitches() - before;
  // Leaves room for a few stray switches but not for a loop with a short timeout: one that woke
  // every 50 ms would add about 20 in this second.
  EXPECT_LT(woke, 10) << "threads of the process woke " << woke << " times in a second";
#endif
}

TEST_F(WindowServer, SlowHeadsAreCutOffWhileOtherRequestsAndPollingGoOn) {
  // The limits are read from the options when the agent is made, so they are changed before
  // makeAgent().
  options.ui.limits.headTimeout = 1s;
  options.ui.firstPort = stv::test::freePorts(5);
  options.ui.portCount = 5;
  makeAgent();
  stv::test::PollServer polls{server};
  enroll();
  stv::Context stop = stv::Context::background().child();
  // Run() opens the window itself and blocks until its context ends. It therefore gets a thread of
  // its own, and the loop below waits up to a second for a port other than 0.
  std::thread runner([&] { (void)agent->Run(stop); });  // Run never fails
  for (int i = 0; i < 200 && agent->uiPort() == 0; i++) std::this_thread::sleep_for(5ms);
  // at(), host() and authed() use these values, so they are renewed before the first request is
  // built.
  port = agent->uiPort();
  token = agent->uiToken();
  base = agent->uiBase();
  session = agent->uiSession();
  ASSERT_NE(port, 0);

  // More slow clients than the server has threads, each sending its head a byte at a time.
  constexpr int kSlow = 12;
  std::vector<std::unique_ptr<RawConn>> slow;
  for (int i = 0; i < kSlow; i++) slow.push_back(std::make_unique<RawConn>(port));
  // Has no blank line at its end and is more than 100 bytes long. At one byte every 50 ms it takes
  // over 5 s to send, far past the limit of 1 s, although the client is never quiet for long.
  const std::string head =
      "GET " + at("/api/state") + " HTTP/1.1\r\nHost: " + host() + "\r\nX-Pad: " + std::string(100, 'x');
  const auto start = std::chrono::steady_clock::now();
  const size_t pollsBefore = polls.polls().size();
  std::vector<bool> cut(kSlow, false);
  std::vector<std::chrono::steady_clock::duration> cutAfter(kSlow);
  for (size_t b = 0; b < head.size() && std::count(cut.begin(), cut.end(), false) > 0; b++) {
    for (int i = 0; i < kSlow; i++) {
      // The first write after the server has closed may still succeed and only a later one fail,
      // so the time noted can be a little later than the cut itself.
      if (!cut[i] && !slow[i]->send(head.substr(b, 1))) {
        cut[i] = true;
        cutAfter[i] = std::chrono::steady_clock::now() - start;
      }
    }
    std::this_thread::sleep_for(50ms);
  }
  for (int i = 0; i < kSlow; i++) {
    // Clients whose writes went through to the end of the head are judged by reading: an end of
    // the stream counts as cut too.
    if (!cut[i]) {
      slow[i]->readAll(2s);
      cut[i] = slow[i]->closed();
      cutAfter[i] = std::chrono::steady_clock::now() - start;
    }
    EXPECT_TRUE(cut[i]) << "slow client " << i;
  }
  // The first ones are cut when their second ends; those waiting for a thread soon after.
  auto latest = *std::max_element(cutAfter.begin(), cutAfter.end());
  EXPECT_LT(latest, 4s);
  // At least three new polls since the slow clients connected show that they did not hold up the
  // agent's other work.
  EXPECT_GE(polls.polls().size(), pollsBefore + 3) << "polling stalled";
  EXPECT_EQ(get("/api/state").status, 200);
  // Run() returns only after this, so joining first would wait forever.
  stop.cancel();
  runner.join();
}

TEST_F(WindowServer, OversizedHeadsAreRefusedAndChangeNothing) {
  // The requests below ask for a backup, so an unchanged state file shows that none of them got as
  // far as being carried out.
  const std::string stateBefore = readText(agent->parts().state().path());
  const std::string big(100000, 'a');
  // Numbers the lines, a0, a1 and so on, so that each is a header of its own.
  const auto manyLines = [&](int n, const std::string& line) {
    HeaderList h{{"Host", host()}};
    for (int i = 0; i < n; i++) h.emplace_back(fmt::format("{}{}", line, i), "b");
    return rawRequest("POST", at("/api/backup"), h);
  };
  // 431 is the answer to a head that is too large. 3000 lines of padding come to about 44 KB, are
  // read in full and end at the guard with 403 for want of a cookie, while 20000 short ones come
  // to about 209 KB and are refused for their size. Two Host headers are refused even when both
  // are right.
  const struct {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"long cookie", rawRequest("POST", at("/api/backup"), {{"Host", host()}, {"Cookie", "stv_ui=" + big}}), 431},
      {"long host", rawRequest("POST", at("/api/backup"), {{"Host", big}, {"Cookie", "stv_ui=" + session}}), 431},
      {"long target", rawRequest("GET", at("/api/fs?path=/") + big, authed()), 431},
      {"many small lines", manyLines(20000, "a"), 431},
      {"just under the bound", manyLines(3000, "x-pad-"), 403},
      {"two hosts",
       rawRequest("GET", at("/api/state"), {{"Host", host()}, {"Host", host()}, {"Cookie", "stv_ui=" + session}}), 403},
  };
  for (const auto& c : cases) {
    auto a = rawExchange(port, c.request);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
  }
  // A flood of header lines is cut off after the bound instead of being kept.
  RawConn flood(port);
  // Just over 1 MiB of short lines without the blank line that would end the head.
  const std::string lines = [] {
    std::string t = "GET / HTTP/1.1\r\n";
    while (t.size() < 1 << 20) t += "a:b\r\n";
    return t;
  }();
  bool taken = true;
  // A write that succeeds may only have filled the system's buffers, so it says little. Only a
  // write that fails shows that the server has stopped reading and closed the connection.
  for (int i = 0; i < 16 && taken; i++) taken = flood.send(lines);
  EXPECT_FALSE(taken) << "16 MiB of header lines were taken in";
  EXPECT_EQ(readText(agent->parts().state().path()), stateBefore);
  EXPECT_EQ(get("/api/state").status, 200);
}

// Whether an answer to the page's snapshot arrives while the given clients hold connections.
TEST_F(WindowServer, IdleAndTricklingConnectionsDoNotHoldTheWindow) {
  // Long limits keep the server from closing any connection for its age during the test, so a
  // window that answers does so with all 48 still open.
  options.ui.limits.headTimeout = 60s;
  options.ui.limits.idle = 60s;
  restart(stv::test::freePorts(5), 5);
  ASSERT_FALSE(agent->startUI());
  port = agent->uiPort();
  base = agent->uiBase();
  session = agent->uiSession();
  // Far more than the serving threads: before a head is in, a connection costs none of them.
  std::vector<std::unique_ptr<RawConn>> idle, trickling;
  for (int i = 0; i < 40; i++) idle.push_back(std::make_unique<RawConn>(port));
  for (int i = 0; i < 8; i++) {
    trickling.push_back(std::make_unique<RawConn>(port));
    // Ends in the middle of a header line. The head stays unfinished, and each round adds one more
    // byte to it.
    trickling.back()->send("GET / HTTP/1.1\r\nX-Slow: ");
  }
  for (int round = 0; round < 3; round++) {
    for (auto& t : trickling) t->send("x");
    auto a = rawExchange(port, rawRequest("GET", at("/api/state"), authed()), 20s);
    EXPECT_EQ(a.status, 200) << "round " << round;
  }
  for (auto& c : idle) {
    // A very short read, only to learn whether the server has closed its side.
    c->readAll(1ms);
    EXPECT_FALSE(c->closed()) << "an idle connection was dropped below the cap";
  }
}

#ifdef __linux__
// Also counts ".", ".." and the descriptor opened for the listing itself. These are the same on
// each call and cancel out in a difference.
std::size_t openDescriptors() {
  std::size_t n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (::readdir(d)) n++;
  ::closedir(d);
  return n;
}
#endif

TEST_F(WindowServer, AtTheConnectionCapTheLongestWaitingGoesAndANewcomerGetsIn) {
#ifndef __linux__
  GTEST_SKIP() << "counts descriptors through /proc";
#else
  // Together with the long head limit this leaves the cap as the only reason for a connection to
  // be closed.
  options.ui.limits.maxConnections = 16;
  options.ui.limits.headTimeout = 60s;
  restart(stv::test::freePorts(5), 5);
  ASSERT_FALSE(agent->startUI());
  port = agent->uiPort();
  base = agent->uiBase();
  session = agent->uiSession();
  // Taken with the server already running, so that its listening socket is part of the starting
  // value.
  const std::size_t before = openDescriptors();
  std::vector<std::unique_ptr<RawConn>> idle;
  for (int i = 0; i < 100; i++) idle.push_back(std::make_unique<RawConn>(port));
  // Accepted in order, so once this is answered every idle one has been taken in (or closed).
  EXPECT_EQ(rawExchange(port, rawRequest("GET", at("/api/state"), authed()), 20s).status, 200);
  // Clients and server share this process. Each client has one descriptor, and each connection the
  // server keeps adds another: starting from 40, 156 open ones less 40 and the 100 clients leave
  // 16.
  const std::size_t held = openDescriptors() - before - idle.size();
  EXPECT_LE(held, 16u) << "descriptors the server holds for 100 idle clients";
  // With the cap reached, room is made from the oldest end: the first client must see its
  // connection closed and the last one must not.
  idle.front()->readAll(2s);
  EXPECT_TRUE(idle.front()->closed()) << "the longest waiting connection was kept";
  idle.back()->readAll(1ms);
  EXPECT_FALSE(idle.back()->closed()) << "the newest connection was dropped";
#endif
}

TEST(DescriptorLimit, TheSoftLimitIsRaisedUpToTheHardOne) {
  // The limit holds for the whole process, so it is kept here and put back at the end for the
  // tests that follow.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  // The soft limit may not lie above the hard one, or setrlimit refuses it.
  low.rlim_cur = std::min<rlim_t>(256, saved.rlim_max);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  const std::size_t want = 1024;
  // With a hard limit of 4096 the result is 1024, with one of 512 it stays at 512. The returned
  // number must be what the system then reports.
  const std::size_t expected = std::min<std::size_t>(want, saved.rlim_max);
  EXPECT_EQ(stv::raiseOpenFileLimit(want), expected);
  rlimit now{};
  ::getrlimit(RLIMIT_NOFILE, &now);
  EXPECT_EQ(now.rlim_cur, expected);
  ::setrlimit(RLIMIT_NOFILE, &saved);
}

TEST_F(WindowServer, AnUnreadBodyEndsTheConnection) {
  // A refused POST whose body looks like a second request: one answer, then the connection closes.
  const std::string smuggled =
      "GET " + at("/api/state") + " HTTP/1.1\r\nHost: " + host() + "\r\nCookie: stv_ui=" + session + "\r\n\r\n";
  // The body goes unread for two different reasons: the guard turns the request away before it, or
  // the handler accepts the request and has no use for it. The bytes are still in the connection
  // either way.
  const struct {
    const char* name;
    std::string cookie;
  } cases[] = {{"refused by the guard", "stv_ui=wrong"}, {"handler ignores the body", "stv_ui=" + session}};
  for (const auto& c : cases) {
    RawConn conn(port);
    // The length is correct, so the inner request is plainly a body. It is complete and has the
    // right cookie, so a server that went on reading after the first answer would reply to it and
    // show a second status line.
    ASSERT_TRUE(conn.send("POST " + at("/api/cancel") + " HTTP/1.1\r\nHost: " + host() + "\r\nCookie: " + c.cookie +
                          "\r\nOrigin: http://" + host() + "\r\nContent-Length: " + std::to_string(smuggled.size()) +
                          "\r\n\r\n" + smuggled));
    std::string got = conn.readAll(3s);
    EXPECT_TRUE(conn.closed()) << c.name;
    std::size_t answers = 0;
    // Counts the status lines. The variable hides the fixture's at() inside this loop.
    for (std::size_t at = got.find("HTTP/1.1 "); at != std::string::npos; at = got.find("HTTP/1.1 ", at + 1)) answers++;
    EXPECT_EQ(answers, 1u) << c.name << ": " << got;
  }
}

TEST_F(WindowServer, HeadsItCannotReadAreRefusedWithOneAnswerAndTheConnectionEnds) {
  const std::string fields = "Host: " + host() + "\r\nCookie: stv_ui=" + session + "\r\n";
  const std::string state = at("/api/state");
  // A good request sent right behind each bad head. If the server took up reading again after its
  // refusal, this would bring a second answer.
  const std::string next = "GET " + state + " HTTP/1.1\r\n" + fields + "\r\n";
  // Each kind of trouble has its own status: 505 for a version it does not speak, 414 for a target
  // of more than 8192 bytes, 400 for heads whose fields or body length cannot be read in one clear
  // way.
  const struct {
    const char* name;
    std::string head;
    int status;
  } cases[] = {
      {"a lone LF between fields",
       "GET " + state + " HTTP/1.1\r\nHost: " + host() + "\nX: y\r\nCookie: stv_ui=" + session + "\r\n\r\n", 400},
      {"a folded field", "GET " + state + " HTTP/1.1\r\n" + fields + " folded\r\n\r\n", 400},
      {"HTTP/2", "GET " + state + " HTTP/2.0\r\n" + fields + "\r\n", 505},
      {"a target past 8 KiB", "GET " + state + "?" + std::string(9000, 'a') + " HTTP/1.1\r\n" + fields + "\r\n", 414},
      {"length and chunks at once",
       "POST " + at("/api/cancel") + " HTTP/1.1\r\n" + fields +
           "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\nabc",
       400},
      {"a length that is not a number",
       "POST " + at("/api/cancel") + " HTTP/1.1\r\n" + fields + "Content-Length: 3x\r\n\r\nabc", 400},
  };
  for (const auto& c : cases) {
    // What follows a refused head is never taken for a request of its own.
    RawConn conn(port);
    ASSERT_TRUE(conn.send(c.head + next));
    std::string got = conn.readAll(3s);
    EXPECT_TRUE(conn.closed()) << c.name;
    EXPECT_TRUE(got.starts_with("HTTP/1.1 " + std::to_string(c.status) + " ")) << c.name << ": " << got;
    // The search starts at 1 to pass over the first status line, so any hit is a second answer.
    EXPECT_EQ(got.find("HTTP/1.1", 1), std::string::npos) << c.name << ": " << got;
  }
}

TEST_F(WindowServer, BodiesInChunksAfterAContinueAndPipelinedRequestsAreServedInTurn) {
  enroll();
  server.on("POST", "/api/agent/config", stv::test::FakeServer::reply(200, R"({"config_rev":4})"));
  const std::string fields = "Host: " + host() + "\r\nCookie: stv_ui=" + session + "\r\n";
  const std::string config = R"({"enabled":true,"folders":["/Users/ann/Documents"]})";
  std::string chunked = "POST " + at("/api/config") + " HTTP/1.1\r\n" + fields + "Origin: http://" + host() +
                        "\r\nExpect: 100-continue\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Chunk sizes are hexadecimal: the first 10 bytes are announced as "a", the other 41 as "29",
  // and the chunk of size 0 ends the body. The text after the semicolon is a chunk extension and
  // must not get into the JSON.
  chunked += fmt::format("{:x};part=1\r\n{}\r\n", 10, config.substr(0, 10));
  chunked += fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", config.size() - 10, config.substr(10));
  RawConn conn(port);
  // All three requests are sent in one go, without waiting for the 100 Continue. The HTTP/1.0 one
  // has to be last, because the connection ends after it.
  ASSERT_TRUE(conn.send(chunked + "HEAD " + base + " HTTP/1.1\r\n" + fields + "\r\n" + "GET " + at("/api/state") +
                        " HTTP/1.0\r\n" + fields + "\r\n"));
  const std::string got = conn.readAll(5s);
  EXPECT_TRUE(conn.closed()) << "an HTTP/1.0 request ends its connection";
  ASSERT_TRUE(got.starts_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n")) << got;
  EXPECT_NE(got.find("\r\n\r\n{\"ok\":true}\n"), std::string::npos) << got;
  // The body was split after its first key, so the folder arrives only if both chunks were joined
  // without a gap.
  EXPECT_EQ(agent->parts().state().get().Config.Folders, std::vector<std::string>{"/Users/ann/Documents"});
  // The page's head: its length, none of its bytes, and the next answer right after.
  const std::string page = sourceFile("internal/agent/window/ui/index.html");
  // The interim answer takes 25 characters, so the first 200 starts at 25. Searching from 30
  // passes over it and finds the answer to the HEAD request.
  const auto head = got.find("HTTP/1.1 200 OK", 30);
  ASSERT_NE(head, std::string::npos) << got;
  const auto headEnd = got.find("\r\n\r\n", head);
  EXPECT_NE(got.substr(head, headEnd - head).find("Content-Length: " + std::to_string(page.size())), std::string::npos);
  // The next status line has to start right after the four characters of the blank line. A body
  // sent for HEAD would push it further back.
  EXPECT_EQ(got.find("HTTP/1.1 200 OK", headEnd), headEnd + 4) << "a HEAD answer carries no body";
  EXPECT_NE(got.find("Connection: close", headEnd), std::string::npos);
}

TEST(LoopbackServer, ARequestsContextEndsWhenItsClientLeaves) {
  stv::ListenerLimits limits;
  stv::LoopbackServer http(limits);
  // Binding already opens the port, but requests are answered only once serve() runs, so the
  // handler can still be set in between.
  auto [port, err] = http.bindFirstFree(stv::test::freePorts(3), 3);
  ASSERT_FALSE(err) << err.message();
  std::promise<bool> ended;
  http.onRequest([&](const stv::RequestHead&, const stv::Context& ctx, const stv::BodyFn&, stv::HttpReply& res) {
    // Stands for a listing that would run the engine for a long time.
    const bool left = !ctx.sleepFor(30s);
    // sleepFor() gives false when the context ends before the time is up, so true stands for a
    // client that left. A promise takes one value only, which is enough as a single request is
    // sent.
    ended.set_value(left);
    res.status = 200;
  });
  std::thread serving([&] { http.serve(); });
  {
    RawConn c(port);
    ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    // Gives the handler time to start, so that the client leaves in the middle of the request. Its
    // connection closes at the end of this block.
    std::this_thread::sleep_for(100ms);
  }
  auto f = ended.get_future();
  // The wait is shorter than the handler's 30 s sleep, so a result within it can only come from
  // the context having ended.
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready) << "the handler went on after its client left";
  EXPECT_TRUE(f.get());
  // Lets serve() return, without which the join would not end.
  http.shutdown();
  serving.join();
}

TEST_F(WindowServer, WithoutAFreePortTheAgentRunsOnWithoutAWindow) {
  const int first = stv::test::freePorts(2);
  // Together these hold the whole range the agent is about to be given, so there is no port left
  // to move to.
  PortHolder a(first), b(first + 1);
  ASSERT_TRUE(a.held() && b.held());
  // Written by the fixture's first agent. It must survive a run that gets no port, since that run
  // has nothing to put in its place.
  const std::string before = readText(dir / "ui.json");
  restart(first, 2);
  stv::test::PollServer polls{server};
  enroll();
  stv::Context stop = stv::Context::background().child();
  std::thread runner([&] { (void)agent->Run(stop); });  // Run never fails
  // Three polls show that Run() carries on after the window has failed, instead of ending with its
  // error.
  EXPECT_GE(polls.waitFor(3).size(), 3u) << "the agent stopped polling";
  stop.cancel();
  runner.join();
  // The message names the last port that was tried, first + 1, and not the first one.
  EXPECT_NE(log().find("window unavailable: listen tcp 127.0.0.1:" + std::to_string(first + 1) +
                       ": Address already in use\n"),
            std::string::npos)
      << log();
  EXPECT_EQ(agent->uiPort(), 0);
  EXPECT_EQ(readText(dir / "ui.json"), before);
}
