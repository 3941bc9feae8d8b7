// The built agent's server connection behind the proxy of macOS's settings (from the scutil
// stand-in) and to a server whose certificate a private authority made here signed.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "agent/core/state.hpp"
#include "base/subprocess.hpp"
#include "standin_launchd.hpp"
#include "state_writer.hpp"
#include "temp_dir.hpp"

using namespace std::chrono_literals;
using stv::test::TempDir;

namespace {

constexpr auto kPatience = 60s;  // an upper bound only: every wait ends as soon as its event comes

// node tests/node/recording-peer.js: its port and the request lines it recorded.
class RecordingPeer {
 public:
  // Starts the peer and returns only once it has announced its port, so port() is valid on any
  // constructed object. The first of args picks the peer's mode: "proxy" alone, or "tls" followed
  // by a key and a certificate file.
  explicit RecordingPeer(const std::vector<std::string>& args) {
    stv::SpawnOptions o;
    o.argv = {"node", STV_SOURCE_DIR "/tests/node/recording-peer.js"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = stv::currentEnvironment();
    o.searchPath = true;
    o.pipeStdout = true;
    auto [proc, err] = stv::Subprocess::start(o);
    if (err) throw std::runtime_error("node: " + err.message());
    proc_ = std::move(proc);
    // Drains the pipe for the whole life of the peer. Data comes in chunks that may end in the
    // middle of a line, so it is only collected here and cut into lines by lineWith.
    reader_ = std::thread([this] {
      proc_->waitReading(stop_, proc_->stdoutFd(), [this](std::string_view data) {
        std::lock_guard lock(mu_);
        out_.append(data);
        arrived_.notify_all();
      });
    });
    const std::string line = waitLine("listening ");
    // "listening " is ten characters long, so "listening 40123" gives 40123. An empty line means
    // the wait ran out; it becomes port 0, since substr(10) would throw on it.
    port_ = line.empty() ? 0 : std::stoi(line.substr(10));
    if (port_ == 0) throw std::runtime_error("the recording peer did not start");
  }
  // The reader uses proc_, mu_ and out_, so it must be joined before any member is destroyed.
  // Cancelling stop_ first is what lets waitReading return; the join would otherwise wait for the
  // peer to end.
  ~RecordingPeer() {
    stop_.cancel();
    reader_.join();
  }
  int port() const { return port_; }

  // The first whole line containing text; empty when none came.
  std::string waitLine(const std::string& text) {
    std::unique_lock lock(mu_);
    std::string found;
    // The condition is tested before the first sleep, so a line that came earlier counts at once.
    // Each test overwrites found, which leaves it empty when the time runs out.
    arrived_.wait_for(lock, kPatience, [&] { return !(found = lineWith(text)).empty(); });
    return found;
  }
  // A copy taken under the lock. The tests compare two of them to show that nothing more was
  // requested in between.
  std::string seen() {
    std::lock_guard lock(mu_);
    return out_;
  }

 private:
  // Call with mu_ held. A line without its newline counts as not there yet, so waitLine goes on
  // waiting. In "listening 5000\nGET /x\n", the text "GET" is at 15, between newlines at 14 and
  // 21, which gives the 6 characters "GET /x".
  std::string lineWith(const std::string& text) const {
    const auto at = out_.find(text);
    if (at == std::string::npos) return "";
    const auto start = out_.rfind('\n', at);
    const auto end = out_.find('\n', at);
    if (end == std::string::npos) return "";
    return out_.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1));
  }

  stv::Context stop_ = stv::Context::background();
  std::unique_ptr<stv::Subprocess> proc_;
  // Declared before the mutex and the buffer it uses, so it is started in the constructor's body,
  // when those exist, and not in an initializer.
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable arrived_;
  std::string out_;
  int port_ = 0;
};

// "stavenor-agent run", enrolled, with the stand-ins first in PATH and none of this machine's proxy and CA
// variables, only those of env.
class AgentRun {
 public:
  AgentRun(const TempDir& dir, const std::vector<std::string>& env) : log_(dir / "agent.log") {
    // Enrolled: only then does it poll.
    stv::test::StateWriter::update(*stv::loadStore(dir.path()), [](stv::State& s) {
      s.ComputerID = "comp-1";
      s.Secret = "s3cret";
    });
    stv::SpawnOptions o;
    o.argv = {STV_AGENT_EXE, "run"};
    o.env = stv::currentEnvironment();
    // Inherited entries go first, because a second entry of the same name added below would leave
    // open which one the agent reads. The "=" in the comparison keeps longer names that merely
    // begin alike.
    std::erase_if(o.env, [](const std::string& e) {
      for (const char* name :
           {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy",
            "STV_CA_FILE", "CURL_CA_BUNDLE", "SSL_CERT_FILE", "STV_STANDIN_SCUTIL_PROXY", "STV_SERVICE", "PATH"}) {
        if (e.rfind(std::string(name) + "=", 0) == 0) return true;
      }
      return false;
    });
    const char* path = std::getenv("PATH");
    o.env.push_back("PATH=" + stv::test::platformTools() + ":" + (path ? path : "/usr/bin:/bin"));
    o.env.push_back("STV_AGENT_DIR=" + dir.path());
    o.env.push_back("STV_NO_UPDATE=1");
    o.env.insert(o.env.end(), env.begin(), env.end());
    auto [proc, err] = stv::Subprocess::start(o);
    if (err) throw std::runtime_error("agent: " + err.message());
    proc_ = std::move(proc);
  }
  ~AgentRun() {
    // The context is cancelled before the wait because "run" is not expected to end by itself.
    // Callers rely on the agent being gone when the scope closes.
    stv::Context stop = stv::Context::background();
    stop.cancel();
    proc_->wait(stop, 10s);
  }
  // The agent's log once it holds text; what it holds when it never did.
  std::string waitLog(const std::string& text) const {
    std::string log;
    for (auto until = std::chrono::steady_clock::now() + kPatience; std::chrono::steady_clock::now() < until;) {
      log = stv::test::readText(log_);
      if (log.find(text) != std::string::npos) break;
      std::this_thread::sleep_for(20ms);
    }
    return log;
  }

 private:
  std::string log_;
  std::unique_ptr<stv::Subprocess> proc_;
};

// Each line of body must bring its own newline: "  HTTPSPort : 8080\n" ends up on a line between
// the braces.
std::string scutilSaying(const std::string& body) { return "<dictionary> {\n" + body + "}\n"; }

// Throws with the tool's error output, so a failed preparation shows up here and not as a puzzling
// TLS error later.
void mustRun(const std::vector<std::string>& argv) {
  stv::SpawnOptions o;
  o.argv = argv;
  o.env = stv::currentEnvironment();
  o.searchPath = true;
  o.pipeStderr = true;
  auto [c, err] = stv::runCaptured(stv::Context::background(), o);
  if (err || !c.status.success()) throw std::runtime_error(argv[0] + " failed: " + c.err);
}

// A certificate authority of this test and a certificate for 127.0.0.1 that it signed.
void makeAuthority(const TempDir& d) {
  // -nodes leaves the keys unencrypted, so neither openssl nor the peer needs a passphrase.
  const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
  std::vector<std::string> ca = {"openssl", "req",        "-x509", "-days",     "2", "-subj", "/CN=Stavenor Test CA",
                                 "-keyout", d / "ca.key", "-out",  d / "ca.pem"};
  // The key options go in after "openssl req -x509", hence 3; the request below has no -x509,
  // hence 2.
  ca.insert(ca.begin() + 3, ec.begin(), ec.end());
  mustRun(ca);
  std::vector<std::string> req = {"openssl",        "req",  "-subj",         "/CN=127.0.0.1", "-keyout",
                                  d / "server.key", "-out", d / "server.csr"};
  req.insert(req.begin() + 2, ec.begin(), ec.end());
  mustRun(req);
  // The agent connects to an address, not a name, and an address is checked against IP entries in
  // subjectAltName. The common name alone would not do.
  stv::test::writeText(d / "san.cnf", "subjectAltName=IP:127.0.0.1\n");
  mustRun({"openssl", "x509", "-req", "-days", "2", "-in", d / "server.csr", "-CA", d / "ca.pem", "-CAkey",
           d / "ca.key", "-CAcreateserial", "-extfile", d / "san.cnf", "-out", d / "server.pem"});
}

}  // namespace

TEST(ProxyAndCa, ThePollGoesThroughTheSystemsProxyWhenNoVariableNamesOne) {
  RecordingPeer system({"proxy"});
  RecordingPeer variable({"proxy"});
  TempDir scutil;
  stv::test::writeText(scutil / "proxy", scutilSaying("  HTTPSEnable : 1\n  HTTPSPort : " +
                                                      std::to_string(system.port()) + "\n  HTTPSProxy : 127.0.0.1\n"));
  // A name only the proxy can reach: the poll arrives nowhere else.
  const std::string server = "http://stavenor.invalid";
  {
    TempDir dir;
    AgentRun agent(dir, {"STV_SERVER=" + server, "STV_STANDIN_SCUTIL_PROXY=" + (scutil / "proxy")});
    // Only a request sent to a proxy carries the whole URL in its request line, so this match
    // proves how the peer was addressed.
    EXPECT_NE(system.waitLine(" " + server + "/"), "") << system.seen();
    EXPECT_NE(agent.waitLog("connecting through the system's proxy http://127.0.0.1:" + std::to_string(system.port()))
                  .find("system's proxy"),
              std::string::npos);
  }
  // Taken after the first agent has ended, so none of its late polls can spoil the comparison at
  // the end.
  const std::string before = system.seen();
  {
    TempDir dir;
    // The system's proxy stays configured; the variable is the only difference from the first run.
    AgentRun agent(dir, {"STV_SERVER=" + server, "STV_STANDIN_SCUTIL_PROXY=" + (scutil / "proxy"),
                         "http_proxy=http://127.0.0.1:" + std::to_string(variable.port())});
    EXPECT_NE(variable.waitLine(" " + server + "/"), "") << variable.seen();
    EXPECT_EQ(agent.waitLog("starting").find("system's proxy"), std::string::npos);
  }
  EXPECT_EQ(system.seen(), before) << "the variable comes first";
}

TEST(ProxyAndCa, APrivateAuthorityIsTrustedThroughTheCaFileOnly) {
  TempDir certs;
  makeAuthority(certs);
  RecordingPeer tls({"tls", certs / "server.key", certs / "server.pem"});
  const std::string server = "https://127.0.0.1:" + std::to_string(tls.port());
  struct Case {
    std::string variable;
    bool connects;
  };
  // The case without a variable is the control: it shows that the authority is not trusted
  // already, without which the other three would prove nothing.
  const Case cases[] = {{"", false}, {"STV_CA_FILE", true}, {"CURL_CA_BUNDLE", true}, {"SSL_CERT_FILE", true}};
  for (const auto& c : cases) {
    // One peer serves all the cases and its record only grows, so each case compares with what
    // stood there before.
    const std::string before = tls.seen();
    TempDir dir;
    std::vector<std::string> env = {"STV_SERVER=" + server};
    if (!c.variable.empty()) env.push_back(c.variable + "=" + (certs / "ca.pem"));
    AgentRun agent(dir, env);
    if (c.connects) {
      // The peer answers 503: the request arrived over a verified connection.
      EXPECT_NE(agent.waitLog("the server answered 503").find("the server answered 503"), std::string::npos)
          << c.variable;
      EXPECT_NE(tls.seen(), before) << c.variable;
    } else {
      const std::string log = agent.waitLog("server not reachable");
      EXPECT_NE(log.find("certificate"), std::string::npos) << log;
      // Verification fails during the handshake, before any HTTP request is sent, so the peer has
      // no request line to record.
      EXPECT_EQ(tls.seen(), before) << "no request without trust";
    }
  }
}
