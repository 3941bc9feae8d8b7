// The development server under wrong identities, bad input, injected faults and restarts.
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <future>

#include "devserver/options.hpp"
#include "devserver_inprocess.hpp"

using namespace std::chrono_literals;
using stv::json::Value;
using stv::test::AgentClient;
using stv::test::Answer;
using stv::test::readText;
using stv::test::writeText;

namespace {

// The fixture adds nothing to what it inherits. The tests use `server` and `admin` for the running
// server and its administrator's client, enrolled() for an agent that already has an id and a
// secret, and stopServer(), start() and restart() to go from one run to the next over the same
// data folder.
class DevServerRobustness : public stv::test::InProcessDevServer {};

// Files of dir whose names begin with prefix.
std::vector<std::string> filesStarting(const std::string& dir, const std::string& prefix) {
  // A folder that cannot be opened gives an empty list, just like a folder without a match, so
  // callers assert the size before they index. The order is that of readdir, which is not sorted.
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name.starts_with(prefix)) out.push_back(dir + "/" + name);
    }
    ::closedir(d);
  }
  return out;
}

// A null body means a request without a body.
struct AgentCall {
  const char* method;
  const char* path;
  const char* body;
};

// Both identity tests walk this table, so a call added here is checked for 401 under a wrong
// identity and for 410 after its computer is removed.
const AgentCall kAgentCalls[] = {
    {"POST", "/api/agent/poll", R"({"config_rev":0})"},
    {"POST", "/api/agent/job", R"({"id":"j1","type":"backup","status":"running"})"},
    {"POST", "/api/agent/result", R"({"req_id":"r1","entries":[]})"},
    {"POST", "/api/agent/config", R"({"config":{}})"},
    {"GET", "/api/agent/update?os=darwin&arch=amd64", nullptr},
};

// The null check has to come first, because building a std::string from a null pointer is
// undefined. An AgentClient can be passed as well, and then the call carries that agent's
// identity.
Answer call(const stv::test::ApiClient& c, const AgentCall& k) {
  return c.send(k.method, k.path, k.body ? std::optional<std::string>(k.body) : std::nullopt);
}

TEST_F(DevServerRobustness, AgentCallsWithoutTheComputersIdentityAreRefused) {
  auto agent = enrolled();
  const std::string id = agent->computerID(), secret = agent->secret();
  // Each header misses the form "Bearer id.secret" in one way: another scheme, no secret, a wrong
  // secret, another computer's id or no id at all.
  const std::string headers[] = {
      "",
      "Basic " + id + ":" + secret,
      "Bearer " + id,
      "Bearer " + id + ".",
      "Bearer " + id + "." + (secret[0] == '0' ? "1" : "0") + secret.substr(1),  // one character off
      "Bearer 00000000000000ff." + secret,
      "Bearer ." + secret,
  };
  // Seven headers times five calls make 35 requests, each from a client that has nothing but the
  // header under test.
  for (const auto& h : headers) {
    stv::test::ApiClient c(server->url());
    c.setAuthorization(h);
    for (const auto& k : kAgentCalls) {
      auto a = call(c, k);
      EXPECT_EQ(a.status, 401) << h << " " << k.path;
      EXPECT_FALSE(a.error().empty()) << h << " " << k.path;
    }
  }
  // Job j1 and a config were sent seven times above. An unchanged revision and an empty job list
  // show that the refused calls were not carried out before or despite the 401.
  Value c = admin->get("/admin/computers/" + id).json();
  EXPECT_EQ(c["config_rev"], 1);
  EXPECT_EQ(c["last_jobs"], Value::array());
}

// The server has to tell a removed computer from a stranger: the right id and secret get 410,
// anything else 401. It must therefore still be able to check the secret after the computer has
// left the list.
TEST_F(DevServerRobustness, ARemovedComputerGetsGoneOnEveryCallButOnlyWithItsOwnSecret) {
  auto agent = enrolled(), other = enrolled();
  ASSERT_EQ(admin->del("/admin/computers/" + agent->computerID()).status, 200);
  for (const auto& k : kAgentCalls) {
    auto a = call(*agent, k);
    EXPECT_EQ(a.status, 410) << k.path;
    EXPECT_FALSE(a.error().empty()) << k.path;
  }
  // The id is that of the removed computer and the secret is a valid one of another. The answer is
  // 401 and not 410, so the removal is told only to the holder of the right secret.
  AgentClient impostor(server->url());
  impostor.setIdentity(agent->computerID(), other->secret());
  EXPECT_EQ(impostor.poll(0, false).status, 401);

  // For the administrator the removed computer is simply unknown, and removing it a second time is
  // a 404, not a repeated success.
  EXPECT_EQ(admin->get("/admin/computers/" + agent->computerID()).status, 404);
  EXPECT_EQ(admin->del("/admin/computers/" + agent->computerID()).status, 404);
  Value list = admin->get("/admin/computers").json()["computers"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], other->computerID());
  EXPECT_EQ(other->poll(0, false).status, 200);
}

TEST_F(DevServerRobustness, BadInputIsRefusedWithASentenceAndNothingStoredChanges) {
  std::string usedCode = admin->createCode();
  AgentClient agent(server->url());
  ASSERT_EQ(agent.enroll(usedCode).status, 200);
  // Job j1 is stored first so that the malformed report for the same id in the table has a record
  // it could damage.
  ASSERT_EQ(agent.post("/api/agent/job", R"({"id":"j1","type":"backup","status":"success"})").status, 200);
  const std::string base = "/admin/computers/" + agent.computerID();
  ASSERT_EQ(admin->post(base + "/config", R"({"config":{"folders":["/a"]},"place":"P"})").status, 200);
  // Both snapshots are taken after the last accepted request. From here on the file must stay the
  // same to the byte, so even a rewrite with other formatting would fail the test.
  const std::string before = readText(dataFile());
  const std::string listBefore = admin->get("/admin/computers").body;

  // 9 MiB of blanks is over the size limit and is not JSON either. The expected 413 instead of 400
  // shows that the size is judged before the content.
  const std::string huge(9 * 1024 * 1024, ' ');
  stv::test::ApiClient wrongAdmin(server->url()), noAdmin(server->url()), anonymous(server->url());
  wrongAdmin.setAuthorization("Bearer " + std::string(64, '0'));
  // The client is a pointer so that plain, agent and administrator clients fit one table. The
  // table owns none of them. A body of nullopt sends none, which differs from the empty text in
  // one of the poll cases.
  struct Case {
    const stv::test::ApiClient* client;
    const char* method;
    std::string path;
    std::optional<std::string> body;
    long status;
  } cases[] = {
      {&anonymous, "POST", "/api/agent/enroll", "not json", 400},
      {&anonymous, "POST", "/api/agent/enroll", R"({"code":5})", 400},
      {&anonymous, "POST", "/api/agent/enroll", R"({"code":"STV-AAAA-AAAA-AAAA"})", 400},
      {&anonymous, "POST", "/api/agent/enroll", R"({"code":")" + usedCode + R"("})", 409},
      {&anonymous, "POST", "/api/agent/enroll", huge, 413},
      {&agent, "POST", "/api/agent/poll", "[1,2]", 400},
      {&agent, "POST", "/api/agent/poll", R"({"config_rev":"7"})", 400},
      {&agent, "POST", "/api/agent/poll", "", 400},
      {&agent, "POST", "/api/agent/job", R"({"id":"j1","status":["x"]})", 400},
      {&agent, "POST", "/api/agent/job", huge, 413},
      {&agent, "POST", "/api/agent/config", R"({"config":{"folders":"x"}})", 400},
      {&agent, "POST", "/api/agent/result", R"({"req_id":1})", 400},
      {&wrongAdmin, "POST", "/admin/codes", "{}", 401},
      {&noAdmin, "GET", "/admin/computers", std::nullopt, 401},
      {&wrongAdmin, "DELETE", base, std::nullopt, 401},
      {admin.get(), "POST", base + "/config", R"({"config":{"enabled":"yes"}})", 400},
      {admin.get(), "POST", base + "/config", huge, 413},
      {admin.get(), "POST", "/admin/computers/00000000000000ff/block", R"({"code":"x"})", 404},
      {admin.get(), "POST", "/admin/faults", "{", 400},
      {&anonymous, "GET", "/nowhere", std::nullopt, 404},
  };
  // The table also fixes which refusal applies: a code already used is 409 while an unknown one is
  // 400, and a wrong administrator token is 401 even where the path and the body are in order.
  for (const auto& c : cases) {
    auto a = c.client->send(c.method, c.path, c.body);
    // The body is cut to 40 characters, since a failing oversized case would otherwise print 9
    // MiB.
    std::string what = std::string(c.method) + " " + c.path + " " + c.body.value_or("").substr(0, 40);
    EXPECT_EQ(a.status, c.status) << what << " -> " << a.body;
    EXPECT_FALSE(a.error().empty()) << what << " -> " << a.body;
  }
  EXPECT_EQ(readText(dataFile()), before);
  EXPECT_EQ(admin->get("/admin/computers").body, listBefore);
  // The folders are still those of the accepted config, so neither the agent's "folders":"x" nor
  // the administrator's "enabled":"yes" got through in part.
  EXPECT_EQ(agent.poll(0, false).json()["config"]["folders"], Value({"/a"}));
}

// Each case checks two texts for one request: the fixed sentence the client gets, and the detail
// that appears only in the server's log on stderr.
TEST_F(DevServerRobustness, RefusalsAreSentencesWhileTheirCauseGoesToTheLog) {
  auto agent = enrolled();
  const std::string id = agent->computerID();
  const std::string missing = dir / "no-such-update", folder = dir / "a-folder", good = dir / "agent-2";
  const std::string fifo = dir / "a-fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  writeText(good, "agent");
  // An update is announced by the path of a file that the server opens itself. That is why the
  // cases can hand it a missing file, a folder or a FIFO.
  auto update = [](const std::string& file) { return Value({{"version", "2.0.0"}, {"file", file}}).dump(); };
  // The two sentences part text that does not parse, which includes an empty body, from JSON that
  // parses but has a field of the wrong type, such as "7" for config_rev.
  const char* notJSON = "The request is not valid JSON.";
  const char* wrongForm = "The request does not have the expected form.";
  stv::test::ApiClient anonymous(server->url());
  struct Case {
    const stv::test::ApiClient* client;
    std::string path;
    std::string body;
    long status;
    const char* sentence;
    std::string logged;        // part of the log line
    bool copyBlocked = false;  // a folder stands where the copy of an update is put
  } cases[] = {
      {&anonymous, "/api/agent/enroll", "not json", 400, notJSON, "refused POST /api/agent/enroll: invalid JSON"},
      // The parser quotes where it stopped: a code there stays out of the log.
      {&anonymous, "/api/agent/enroll", R"({"code":"STV-SECR-ETCO)", 400, notJSON, "missing closing quote"},
      {agent.get(), "/api/agent/poll", "", 400, notJSON, "refused POST /api/agent/poll"},
      {agent.get(), "/api/agent/poll", R"({"config_rev":"7"})", 400, wrongForm, "config_rev"},
      {admin.get(), "/admin/faults", "{", 400, notJSON, "refused POST /admin/faults"},
      {admin.get(), "/admin/computers/" + id + "/config", R"({"config":{"enabled":"yes"}})", 400, wrongForm,
       "config.enabled"},
      {admin.get(), "/admin/update", update(missing), 400, "The update file could not be read.",
       missing + ": " + std::strerror(ENOENT)},
      {admin.get(), "/admin/update", update(folder), 400, "The update file could not be read.",
       "not a regular file) " + folder + ": " + std::strerror(EINVAL)},
      // A FIFO would otherwise hold the handler until someone writes to it.
      {admin.get(), "/admin/update", update(fifo), 400, "The update file could not be read.",
       "not a regular file) " + fifo},
      {admin.get(), "/admin/update", update(good), 500, "The update file could not be stored.",
       "rename " + dir / "server/agent-update.bin.tmp-", true},
  };
  for (const auto& c : cases) {
    // writeText makes the folder agent-update.bin on its way to the file inside, and rename cannot
    // put a file over a folder. The copy is written, but its last step fails. This has to stay the
    // last case, because the folder remains.
    if (c.copyBlocked) writeText(dir / "server/agent-update.bin/inside", "x");
    SCOPED_TRACE(c.path + " " + c.body);
    ::testing::internal::CaptureStderr();
    auto a = c.client->post(c.path, c.body);
    // Only one capture can be open at a time, so each round closes its own. The capture ends as
    // soon as post returns, so the server must have logged the cause before it answers.
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.error(), c.sentence);
    EXPECT_THAT(log, ::testing::HasSubstr(c.logged));
    // SECR is a piece of the code in the unterminated body. The log may say that a closing quote
    // is missing, but not repeat the text before it.
    EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("SECR")));
  }
  // No refused update may be offered to agents, not even the readable one whose copy could not be
  // put in place.
  EXPECT_EQ(agent->get("/api/agent/update?os=darwin&arch=amd64").json()["version"], "");
}

TEST_F(DevServerRobustness, FaultsAnswerTheNextRequestsOfAPathThenTheRealAnswersReturn) {
  auto agent = enrolled();
  // The assertion ends only this lambda and not the test. ASSERT macros need a function that
  // returns void, which the lambda does.
  auto addFault = [&](const Value& rule) {
    auto a = admin->post("/admin/faults", rule.dump());
    ASSERT_EQ(a.status, 200) << a.body;
  };
  // `times` must equal the number of answers the rule covers: its "count", or 1 where the rule
  // gives none. If it were smaller, a leftover fault would hit the poll that expects the real
  // answer.
  struct Case {
    const char* name;
    Value rule;
    int times;
    std::function<void(const Answer&)> check;
  } cases[] = {
      {"500 with a sentence",
       {{"path", "/api/agent/poll"}, {"count", 2}, {"status", 500}, {"error", "Maintenance."}},
       2,
       [](const Answer& a) {
         EXPECT_EQ(a.status, 500);
         EXPECT_EQ(a.error(), "Maintenance.");
       }},
      {"403 refused",
       {{"path", "/api/agent/poll"}, {"status", 403}, {"error", "Refused for now."}},
       1,
       [](const Answer& a) {
         EXPECT_EQ(a.status, 403);
         EXPECT_EQ(a.error(), "Refused for now.");
       }},
      {"410 without a sentence",
       {{"path", "/api/agent/poll"}, {"status", 410}},
       1,
       [](const Answer& a) {
         EXPECT_EQ(a.status, 410);
         EXPECT_EQ(a.body, "{}");
       }},
      {"broken body",
       {{"path", "/api/agent/poll"}, {"broken_body", true}},
       1,
       [](const Answer& a) {
         EXPECT_EQ(a.status, 200);
         // The status is a plain 200 while the body does not parse, so a client cannot go by the
         // status alone.
         EXPECT_FALSE(stv::json::parse(a.body).has_value()) << a.body;
       }},
      {"delay",
       {{"path", "/api/agent/poll"}, {"delay_ms", 400}},
       1,
       [](const Answer& a) {
         EXPECT_EQ(a.status, 200);
         EXPECT_EQ(a.json()["commands"].size(), 1u);  // the real answer follows the delay
       }},
  };
  // All cases share one agent, and each real answer must hold exactly the command of its own
  // round. A command is thus gone from the queue once delivered, and a faulted poll must not use
  // it up.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A command waiting during the faults is delivered by the first real answer.
    Value cmd = admin->command(agent->computerID(), "backup_now");
    addFault(c.rule);
    for (int i = 0; i < c.times; i++) {
      auto started = std::chrono::steady_clock::now();
      c.check(agent->poll(1, false));
      if (c.rule.contains("delay_ms")) {
        // Only a lower bound is checked, since a busy machine can make the answer later but not
        // earlier.
        EXPECT_GE(std::chrono::steady_clock::now() - started, 400ms);
      }
    }
    if (c.rule.contains("delay_ms")) continue;  // that answer already carried the command
    auto real = agent->poll(1, false);
    EXPECT_EQ(real.status, 200);
    EXPECT_EQ(real.json()["commands"], Value::array({cmd}));
  }
  // Faults count per path: an enrolment fault leaves the code usable and polls untouched.
  std::string code = admin->createCode();
  // The rule covers two enrolments. The first try uses one, the poll between uses none, and so a
  // count of 1 is left in the list below.
  addFault({{"path", "/api/agent/enroll"}, {"count", 2}, {"status", 500}});
  AgentClient late(server->url());
  EXPECT_EQ(late.enroll(code).status, 500);
  EXPECT_EQ(agent->poll(1, false).status, 200);
  Value left = admin->get("/admin/faults").json()["faults"];
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["count"], 1);
  // Clearing the list drops the remaining fault, which would otherwise answer the next enrolment
  // with 500 too.
  EXPECT_EQ(admin->del("/admin/faults").status, 200);
  EXPECT_EQ(late.enroll(code).status, 200);
}

TEST_F(DevServerRobustness, FaultRulesThatCannotApplyAreRefused) {
  // In order: a path outside the agent calls, a count of 0, a status below HTTP's lowest of 100, a
  // negative delay, a delay of ten minutes, and a rule that names no effect at all.
  const char* rules[] = {
      R"({"path":"/admin/codes","status":500})",         R"({"path":"/api/agent/poll","count":0,"status":500})",
      R"({"path":"/api/agent/poll","status":99})",       R"({"path":"/api/agent/poll","delay_ms":-1})",
      R"({"path":"/api/agent/poll","delay_ms":600000})", R"({"path":"/api/agent/poll"})",
  };
  for (const char* r : rules) {
    auto a = admin->post("/admin/faults", r);
    EXPECT_EQ(a.status, 400) << r;
    EXPECT_FALSE(a.error().empty()) << r;
  }
  EXPECT_EQ(admin->get("/admin/faults").json()["faults"], Value::array());
}

TEST_F(DevServerRobustness, EverythingStoredSurvivesARestart) {
  auto agent = enrolled("Kept");
  const std::string id = agent->computerID();
  const std::string base = "/admin/computers/" + id;
  // Codes must survive in both states: after the restart the used one is still 409 and the unused
  // one still enrols a computer.
  std::string unused = admin->createCode(), used = admin->createCode();
  ASSERT_EQ(AgentClient(server->url()).enroll(used).status, 200);
  ASSERT_EQ(admin->post(base + "/config", R"({"config":{"folders":["/a"]},"place":"Office"})").status, 200);
  ASSERT_EQ(admin->post(base + "/block", R"({"code":"suspended","text":"Paused."})").status, 200);
  ASSERT_EQ(agent->post("/api/agent/job", R"({"id":"j1","type":"backup","status":"success"})").status, 200);
  Value cmd = admin->command(id, "restore", {{"items", {"data/a/"}}, {"dest", ""}, {"at", 0}});
  writeText(dir / "agent-new", "new agent");
  ASSERT_EQ(admin->post("/admin/update", Value({{"version", "2.0.0"}, {"file", dir / "agent-new"}}).dump()).status,
            200);
  const std::string token = server->adminToken();
  // The view is taken after the last change and before the restart, so it holds the config, the
  // block, the job and the queued command together.
  Value viewBefore = admin->get(base).json();

  restart(options());
  // A new token on each start would lock out an administrator who kept the old one.
  EXPECT_EQ(server->adminToken(), token);
  EXPECT_EQ(stv::test::modeOf(dir / "server/admin-token"), 0600);
  EXPECT_EQ(stv::test::modeOf(dataFile()), 0600);
  EXPECT_EQ(stv::test::modeOf(dir / "server"), 0700);
  Value viewAfter = admin->get(base).json();
  // Only the listed fields have to match. enrolled_at is among them, so loading must not stamp the
  // computer with a new time.
  for (const char* key : {"name", "config_rev", "config", "place", "blocked", "blocked_text", "queued_commands",
                          "last_jobs", "enrolled_at"}) {
    EXPECT_EQ(viewAfter[key], viewBefore[key]) << key;
  }

  AgentClient again(server->url());
  // A new client with only the old id and secret shows that the agent needs nothing else to go on
  // after a restart.
  again.setIdentity(id, agent->secret());
  Value r = again.poll(2, false).json();
  // The command reaches a blocked computer as well: the block is reported beside the commands and
  // does not hold them back.
  EXPECT_EQ(r["commands"], Value::array({cmd}));
  EXPECT_EQ(r["blocked"], "suspended");
  EXPECT_EQ(again.get("/api/agent/update?os=darwin&arch=amd64").json()["version"], "2.0.0");
  EXPECT_EQ(stv::test::ApiClient(server->url()).get("/dl/agent/darwin-amd64").body, "new agent");
  EXPECT_EQ(AgentClient(server->url()).enroll(used).status, 409);
  EXPECT_EQ(AgentClient(server->url()).enroll(unused).status, 200);
}

TEST_F(DevServerRobustness, AnUnreadableDataFileIsKeptAsideAndTheServerStartsEmpty) {
  auto agent = enrolled();
  // Three kinds of damage: JSON cut off in the middle, JSON of the wrong form, and bytes that are
  // no text. The last one needs its length of 2, because its first byte is zero and would
  // otherwise end the string at once.
  for (std::string bad :
       {std::string("{\"computers\":[{\"id\":"), std::string(R"({"computers":"none"})"), std::string("\x00\xff", 2)}) {
    SCOPED_TRACE(bad);
    stopServer();
    // The copy's name holds the time in seconds, so two rounds could want the same name, and a
    // taken name stops the start. Removing older copies also makes the count of one below hold.
    for (const auto& f : filesStarting(dir / "server", "devserver.json.corrupt-")) std::remove(f.c_str());
    writeText(dataFile(), bad);
    start(options());
    EXPECT_EQ(admin->get("/admin/computers").json()["computers"], Value::array());
    auto aside = filesStarting(dir / "server", "devserver.json.corrupt-");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(readText(aside[0]), bad);
    EXPECT_EQ(enrolled()->poll(0, false).status, 200);  // and it works on
  }
}

TEST_F(DevServerRobustness, AnEarlierUnreadableCopyKeptAsideIsNeverReplaced) {
  stopServer();
  // The name is worked out from the test's own clock. Both starts read the same value from it,
  // which is what makes the second copy collide with the first.
  const std::string aside = dataFile() + ".corrupt-" + std::to_string(now.load());
  writeText(dataFile(), "first unreadable");
  start(options());
  stopServer();
  ASSERT_EQ(readText(aside), "first unreadable");
  // Broken again within the same second: the copy's name is taken.
  writeText(dataFile(), "second unreadable");
  // A separate server object is used because this start has to fail and its error is examined. It
  // gets the same clock, so it arrives at the same name.
  stv::dev::DevServer s(options(), [this] { return now.load(); });
  auto err = s.start();
  EXPECT_THAT(err.message(), ::testing::HasSubstr(aside));
  EXPECT_EQ(readText(aside), "first unreadable");
  EXPECT_EQ(readText(dataFile()), "second unreadable");
}

// A folder at the data file's place exists but cannot be read as a file. That must not be taken
// for a first start without data, nor be moved aside like damaged content.
TEST_F(DevServerRobustness, ADataFileThatCannotBeReadStopsTheStartInsteadOfBeingOverwritten) {
  stopServer();
  std::remove(dataFile().c_str());
  ASSERT_EQ(::mkdir(dataFile().c_str(), 0700), 0);
  stv::dev::DevServer s(options());
  // start() gives back an error that converts to true when the start failed.
  EXPECT_TRUE(s.start());
  struct stat st {};
  ASSERT_EQ(::stat(dataFile().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST(DevServerOptions, StorageKeysComeOnlyFromTheEnvironment) {
  // The lookup is passed in as a function, so the test neither reads nor changes the real
  // environment.
  auto env = [](const char* name) {
    return std::string(name) == stv::dev::kAccessKeyVar   ? "AK"
           : std::string(name) == stv::dev::kSecretKeyVar ? "SK"
                                                          : "";
  };
  auto noEnv = [](const char*) { return std::string(); };
  using Args = std::vector<std::string>;
  auto [o, err] = stv::dev::parseOptions(
      Args{"--data", "/d", "--port", "0", "--s3-endpoint", "http://h:1", "--s3-bucket", "b", "--versioned"}, env);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(o.storage.AccessKey, "AK");
  EXPECT_EQ(o.storage.SecretKey, "SK");
  EXPECT_TRUE(o.storage.Versioned);
  EXPECT_EQ(o.listen, "127.0.0.1");

  // `env` supplies both keys, so the endpoint case fails for its missing bucket and not for
  // missing keys. The others lack --data or its value, go past port 65535, have letters after the
  // number, give the secret as an argument or ask for a poll hold of 90.
  const Args refused[] = {
      {"--port", "1"},
      {"--data", "/d", "--port", "70000"},
      {"--data", "/d", "--port", "12x"},
      {"--data", "/d", "--s3-endpoint", "http://h:1"},
      {"--data", "/d", "--s3-secret-key", "SK"},
      {"--data", "/d", "--poll-hold", "90"},
      {"--data"},
  };
  for (const auto& args : refused) EXPECT_TRUE(stv::dev::parseOptions(args, env).second) << args[args.size() - 1];
  EXPECT_TRUE(
      stv::dev::parseOptions(Args{"--data", "/d", "--s3-endpoint", "http://h:1", "--s3-bucket", "b"}, noEnv).second);
}

}  // namespace
