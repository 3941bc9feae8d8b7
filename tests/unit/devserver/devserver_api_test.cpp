// The development server's agent API as the agent sees it, and the admin API that drives it.
#include <gtest/gtest.h>

#include <future>
#include <set>

#include "devserver_inprocess.hpp"

using namespace std::chrono_literals;
using stv::json::Value;
using stv::test::AgentClient;
using stv::test::Answer;

namespace {

bool lowerHex(const std::string& s, size_t n) {
  // The length is checked as well because find_first_not_of also gives npos for an empty or
  // shortened text.
  return s.size() == n && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// "STV-XXXX-XXXX-XXXX" with letters and digits that cannot be mistaken (no I, O, 0 or 1).
bool codeForm(const std::string& s) {
  // Three letters and three groups of a dash with four characters make 3 + 3 * 5 = 18.
  if (s.size() != 18 || !s.starts_with("STV")) return false;
  for (size_t i = 3; i < s.size(); i++) {
    // A dash belongs where i - 3 is a multiple of 5, which is at indexes 3, 8 and 13. The
    // comparison below rejects both a missing dash and one in the wrong place.
    bool dash = (i - 3) % 5 == 0;
    if (dash != (s[i] == '-')) return false;
    if (!dash && std::string_view("ABCDEFGHJKLMNPQRSTUVWXYZ23456789").find(s[i]) == std::string_view::npos)
      return false;
  }
  return true;
}

// Adds two shortcuts to the in-process server. The tests rely on members of the base class: admin
// for the admin API, server for the address, now as the server's clock, and enrolled() for a
// client that already has its identity. Tests that call restart create their agents after it.
class DevServerApi : public stv::test::InProcessDevServer {
 protected:
  // The agent's first poll after enrolment, which settles settings and credentials.
  Value settle(AgentClient& agent) {
    // Revision 0 is behind the server's first revision, 1, so this answer carries the settings.
    // Later polls that name revision 1 then have nothing left to fetch, which the tests of held
    // polls depend on.
    auto a = agent.poll(0, false);
    EXPECT_EQ(a.status, 200) << a.body;
    return a.json();
  }

  // Reads the admin's view of one computer, so a test can look at its queue, revision and jobs
  // without a poll that would itself change them.
  Value computer(const std::string& id) {
    auto a = admin->get("/admin/computers/" + id);
    EXPECT_EQ(a.status, 200) << a.body;
    return a.json();
  }
};

TEST_F(DevServerApi, ConnectionCodesHaveTheWindowsFormAndDiffer) {
  // A set drops repeats, so 50 codes leave 50 entries only if they all differ.
  std::set<std::string> seen;
  for (int i = 0; i < 50; i++) {
    std::string code = admin->createCode();
    EXPECT_TRUE(codeForm(code)) << code;
    seen.insert(code);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST_F(DevServerApi, EnrolmentGivesAnIdentityAndTheFirstPollBringsSettingsNamesAndStorage) {
  std::string code = admin->createCode("Studio Mac");
  std::string typed = code;
  // tolower is defined only for unsigned char values and EOF, hence the inner cast where char is
  // signed.
  for (auto& ch : typed) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  AgentClient agent(server->url());
  auto e = agent.enroll("  " + typed + " ");  // as a person might type it
  // The code was lowered and padded with blanks and is still accepted, so neither case nor
  // surrounding blanks count.
  ASSERT_EQ(e.status, 200) << e.body;
  // In hexadecimal, 16 digits hold 8 bytes for the ID and 64 digits hold 32 bytes for the secret.
  EXPECT_TRUE(lowerHex(agent.computerID(), 16)) << agent.computerID();
  EXPECT_TRUE(lowerHex(agent.secret(), 64));

  // The agent starts at revision 0 and online=false, so its first poll does not wait.
  auto a = agent.poll(0, true);
  ASSERT_EQ(a.status, 200) << a.body;
  Value r = a.json();
  EXPECT_EQ(r["config_rev"], 1);
  EXPECT_EQ(r["config"], Value::parse(R"({"enabled":false,"folders":[],"excludes":[],"mode":"daily",
      "daily_time":"13:00","interval_hours":6,"bwlimit_kbps":0,"allow_local_restore":false})"));
  EXPECT_EQ(r["computer_name"], "Studio Mac");
  EXPECT_FALSE(r["org_name"].get<std::string>().empty());
  std::string prefix = "computers/" + agent.computerID();
  EXPECT_EQ(r["prefix"], prefix);
  // The whole object is compared, so an additional or missing member fails too. The expiry is
  // exact because the server takes its time from the test's clock.
  EXPECT_EQ(r["storage"], Value({{"provider", "Other"},
                                 {"endpoint", "http://127.0.0.1:9"},
                                 {"region", "us-east-1"},
                                 {"bucket", "bkt"},
                                 {"prefix", prefix},
                                 {"access_key", "AK"},
                                 {"secret_key", "SK"},
                                 {"expires_at", kStart + kLifetime},
                                 {"read_only", false},
                                 {"versioned", true}}));
  // An empty queue is an empty array, not a missing member, while blocked is left out unless it
  // applies.
  EXPECT_EQ(r["commands"], Value::array());
  EXPECT_FALSE(r.contains("blocked"));

  // Without a name on the code, the computer is named after its host; the secret is not stored.
  auto other = enrolled();
  EXPECT_EQ(settle(*other)["computer_name"], "test-mac");
  // The search runs over the raw text of the data file, so the secret would be found under
  // whatever key it was written.
  EXPECT_EQ(stv::test::readText(dataFile()).find(agent.secret()), std::string::npos);
  EXPECT_EQ(stv::test::modeOf(dataFile()), 0600);
}

TEST_F(DevServerApi, SettingsArriveNormalisedWithRevisionAndPlaceOnlyWhileTheAgentIsBehind) {
  auto agent = enrolled();
  settle(*agent);
  std::string path = "/admin/computers/" + agent->computerID() + "/config";
  auto set = admin->post(path, R"({"config":{"enabled":true,"folders":["/Users/ann"],"mode":"Weekly",
      "interval_hours":0},"place":"Office"})");
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(set.json()["config_rev"], 2);

  Value r = agent->poll(1, true).json();
  EXPECT_EQ(r["config_rev"], 2);
  EXPECT_EQ(r["config"]["folders"], Value({"/Users/ann"}));
  // The repair takes place on the server: Weekly and 0 were posted, daily and 6 arrive.
  EXPECT_EQ(r["config"]["mode"], "daily");
  EXPECT_EQ(r["config"]["interval_hours"], 6);
  EXPECT_EQ(r["place"], "Office");
  // Naming revision 2 shows that the agent is up to date, so the settings are not sent again.
  EXPECT_FALSE(agent->poll(2, false).json().contains("config"));

  // Settings without a place keep the place; a body without settings is refused.
  ASSERT_EQ(admin->post(path, R"({"config":{"folders":[]}})").status, 200);
  EXPECT_EQ(computer(agent->computerID())["place"], "Office");
  // An accepted change raises the revision by one, here from 2 to 3. The refused body below has no
  // part in that.
  EXPECT_EQ(computer(agent->computerID())["config_rev"], 3);
  auto bad = admin->post(path, R"({"place":"x"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_FALSE(bad.error().empty());
}

TEST_F(DevServerApi, CommandsAreDeliveredOnceInOrderWithTheirParameters) {
  auto agent = enrolled();
  settle(*agent);
  const std::string& id = agent->computerID();
  // command returns the command as the server queued it, with its id, so it can be compared whole
  // with what the agent receives.
  Value backup = admin->command(id, "backup_now");
  Value restore = admin->command(id, "restore", {{"items", {"data/Users/ann/"}}, {"dest", "/tmp/r"}, {"at", 0}});
  Value list = admin->command(id, "list_dir", {{"path", "/Users"}});
  Value cancel = admin->command(id, "cancel");
  // Looking at the queue as the admin takes nothing out of it: the poll below still gets all four.
  EXPECT_EQ(computer(id)["queued_commands"], 4);

  Value cmds = agent->poll(1, true).json()["commands"];
  ASSERT_EQ(cmds.size(), 4u);
  EXPECT_EQ(cmds[0], backup);
  EXPECT_EQ(cmds[1], restore);
  EXPECT_EQ(cmds[2], list);
  EXPECT_EQ(cmds[3], cancel);
  std::vector<std::string> types, ids;
  for (const auto& c : cmds) {
    types.push_back(c["type"]);
    ids.push_back(c["id"]);
  }
  EXPECT_EQ(types, (std::vector<std::string>{"backup_now", "restore", "list_dir", "cancel"}));
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 4u);
  // A command posted without parameters has no params member at all, not an empty one.
  EXPECT_FALSE(cmds[0].contains("params"));
  EXPECT_EQ(cmds[1]["params"]["items"], Value({"data/Users/ann/"}));
  EXPECT_EQ(cmds[1]["params"]["dest"], "/tmp/r");
  EXPECT_EQ(cmds[2]["params"]["path"], "/Users");
  // The posted parameters had no req_id. The server adds one to list_dir, and the agent's listing
  // is later filed under it.
  EXPECT_TRUE(lowerHex(cmds[2]["params"]["req_id"].get<std::string>(), 16));

  // The first delivery emptied the queue, because this client's polls carry no received_commands.
  EXPECT_EQ(agent->poll(1, false).json()["commands"], Value::array());
  EXPECT_EQ(computer(id)["queued_commands"], 0);
}

// An agent that names the commands it took (received_commands) gets each again until it names it,
// or until a report of its job arrives; the agent above, which names none, gets each once.
TEST_F(DevServerApi, CommandsStayQueuedUntilTheAgentNamesThemOrReportsTheirJob) {
  auto agent = enrolled();
  const std::string& id = agent->computerID();
  // Builds the poll by hand because received_commands has to be in the body even when it is empty.
  // Without the member the server would deliver each command once, as in the test above. The IDs
  // are returned in the order received.
  auto pollNaming = [&](const Value& named) {
    const Value body = {{"state", {{"hostname", "test-mac"}, {"os", "darwin"}}},
                        {"config_rev", 1},
                        {"wait", false},
                        {"received_commands", named}};
    auto a = agent->post("/api/agent/poll", body.dump());
    EXPECT_EQ(a.status, 200) << a.body;
    const Value doc = a.json();
    std::vector<std::string> ids;
    for (const auto& c : doc["commands"]) ids.push_back(c["id"]);
    return ids;
  };
  (void)pollNaming(Value::array());  // the first answer brings the settings and credentials
  // value gives empty text if the id is missing, so a malformed answer fails in the comparisons
  // below instead of throwing here.
  const std::string backup = admin->command(id, "backup_now").value("id", "");
  const std::string restore = admin->command(id, "restore", {{"items", {"data/"}}, {"dest", "/tmp/r"}}).value("id", "");
  EXPECT_EQ(pollNaming(Value::array()), (std::vector<std::string>{backup, restore})) << "the answer was lost";
  EXPECT_EQ(pollNaming(Value::array()), (std::vector<std::string>{backup, restore}));
  // Naming the backup takes out that command alone; the restore has not been confirmed yet.
  EXPECT_EQ(pollNaming({backup}), (std::vector<std::string>{restore}));
  // The restore's job is reported: it leaves the queue as if named.
  const Value report = {{"id", "job-1"},       {"type", "restore"},     {"trigger", "admin"},
                        {"status", "running"}, {"command_id", restore}, {"started_at", 100}};
  // The command_id links the job to the queued restore. A report with status running is enough, so
  // the job need not have finished.
  ASSERT_EQ(agent->post("/api/agent/job", report.dump()).status, 200);
  EXPECT_EQ(pollNaming({backup}), std::vector<std::string>{});
  EXPECT_EQ(computer(id)["queued_commands"], 0);

  // The same report twice is one record, and a late start report does not undo the end.
  Value done = report;
  done["status"] = "success";
  done["finished_at"] = 160;
  // The third report is the old running one again. It arrives after the success and must not
  // replace it.
  for (const Value& r : {done, done, report}) ASSERT_EQ(agent->post("/api/agent/job", r.dump()).status, 200);
  const Value jobs = admin->get("/admin/computers/" + id + "/jobs").json()["jobs"];
  ASSERT_EQ(jobs.size(), 1u) << jobs.dump();
  EXPECT_EQ(jobs[0]["status"], "success");
}

TEST_F(DevServerApi, CommandsWithUnknownTypesOrUnreadableParametersAreRefused) {
  auto agent = enrolled();
  // The cases run from an unknown type, through missing parameters or parameters that are no
  // object, to members of the wrong type such as items as plain text or a path given as a number.
  struct Case {
    const char* body;
  } cases[] = {
      {R"({"type":"reboot"})"},
      {R"({"type":"restore"})"},
      {R"({"type":"restore","params":"everything"})"},
      {R"({"type":"restore","params":{"items":"data/x"}})"},
      {R"({"type":"list_dir","params":[1]})"},
      {R"({"type":"list_dir","params":{"path":7}})"},
  };
  for (const auto& c : cases) {
    auto a = admin->post("/admin/computers/" + agent->computerID() + "/commands", c.body);
    EXPECT_EQ(a.status, 400) << c.body;
    EXPECT_FALSE(a.error().empty()) << c.body;
  }
  // The command itself is valid here, so the 404 is about the unknown computer and differs from
  // the 400 for a bad body.
  EXPECT_EQ(admin->post("/admin/computers/00ff/commands", R"({"type":"cancel"})").status, 404);
  // A refusal must come before anything is queued, or the agent would later receive a command it
  // cannot read.
  EXPECT_EQ(computer(agent->computerID())["queued_commands"], 0);
}

TEST_F(DevServerApi, JobReportsAreKeptPerComputerAndReplacedByTheirFinalReport) {
  auto a = enrolled(), b = enrolled();
  // In these reports finished_at is 0 as long as the status is running.
  auto report = [](const std::string& id, const std::string& status, std::int64_t finished) {
    return Value({{"id", id},
                  {"type", "backup"},
                  {"trigger", "admin"},
                  {"status", status},
                  {"command_id", "c1"},
                  {"started_at", kStart},
                  {"finished_at", finished},
                  {"bytes", 10},
                  {"files", 2},
                  {"errors", 0},
                  {"message", "Backup complete."},
                  {"log", ""},
                  {"stored_bytes", -1}})
        .dump();
  };
  // Both j1 reports belong to one job, so the second replaces the first. With j2 this computer has
  // two records, and j3 goes to the other one.
  EXPECT_EQ(a->post("/api/agent/job", report("j1", "running", 0)).status, 200);
  EXPECT_EQ(a->post("/api/agent/job", report("j1", "success", kStart + 60)).status, 200);
  EXPECT_EQ(a->post("/api/agent/job", report("j2", "running", 0)).status, 200);
  EXPECT_EQ(b->post("/api/agent/job", report("j3", "failed", kStart + 5)).status, 200);
  // Records are told apart by their ID, so a report with an empty one is refused instead of being
  // stored.
  auto noID = a->post("/api/agent/job", report("", "running", 0));
  EXPECT_EQ(noID.status, 400);
  EXPECT_FALSE(noID.error().empty());

  Value jobs = admin->get("/admin/computers/" + a->computerID() + "/jobs").json()["jobs"];
  ASSERT_EQ(jobs.size(), 2u);
  // The job first reported last comes first. Both have the same started_at, so the start time
  // cannot decide the order.
  EXPECT_EQ(jobs[0]["id"], "j2");
  EXPECT_EQ(jobs[1]["id"], "j1");
  EXPECT_EQ(jobs[1]["status"], "success");
  EXPECT_EQ(jobs[1]["finished_at"], kStart + 60);
  EXPECT_EQ(jobs[1]["command_id"], "c1");
  Value other = admin->get("/admin/computers/" + b->computerID() + "/jobs").json()["jobs"];
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0]["id"], "j3");
  // The computer's own record carries the same jobs in the same order as the separate list.
  EXPECT_EQ(computer(a->computerID())["last_jobs"], jobs);
}

TEST_F(DevServerApi, FolderListingsAreKeptByRequestAndComputer) {
  auto agent = enrolled(), stranger = enrolled();
  Value cmd = admin->command(agent->computerID(), "list_dir", {{"path", "/Users"}});
  std::string reqID = cmd["params"]["req_id"];
  std::string listing = "/admin/computers/" + agent->computerID() + "/listings/" + reqID;
  // A request that was made but not yet answered gives 404 with an error text, the same status as
  // a request that was never made.
  auto pending = admin->get(listing);
  EXPECT_EQ(pending.status, 404);
  EXPECT_FALSE(pending.error().empty());

  Value result = {{"req_id", reqID},
                  {"path", "/Users"},
                  {"parent", "/"},
                  {"entries", {{{"name", "ann"}, {"path", "/Users/ann"}, {"dir", true}, {"size", 0}}}}};
  // Only the computer that was asked may answer, and only for a request that was made.
  EXPECT_EQ(stranger->post("/api/agent/result", result.dump()).status, 404);
  Value unknown = result;
  unknown["req_id"] = "0123456789abcdef";
  EXPECT_EQ(agent->post("/api/agent/result", unknown.dump()).status, 404);
  // The refused answers did not use up the request, so the right computer can still answer it.
  EXPECT_EQ(agent->post("/api/agent/result", result.dump()).status, 200);

  auto got = admin->get(listing);
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.json(), result);
  EXPECT_EQ(admin->get("/admin/computers/" + agent->computerID() + "/listings/0123456789abcdef").status, 404);
}

TEST_F(DevServerApi, SettingsUploadAssignsTheNextRevision) {
  auto agent = enrolled();
  settle(*agent);
  // Settings travel the other way here: the agent sends them, and the server chooses the revision
  // and repairs them. 25:00 is not a valid time and becomes 13:00.
  auto up = agent->post("/api/agent/config", R"({"config":{"enabled":true,"folders":["/x"],"daily_time":"25:00"}})");
  ASSERT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(up.json(), Value({{"config_rev", 2}}));
  Value c = computer(agent->computerID());
  EXPECT_EQ(c["config_rev"], 2);
  EXPECT_EQ(c["config"]["folders"], Value({"/x"}));
  EXPECT_EQ(c["config"]["daily_time"], "13:00");
  // An agent that takes over the returned revision is not sent its own settings again.
  EXPECT_FALSE(agent->poll(2, false).json().contains("config"));

  auto bad = agent->post("/api/agent/config", R"({"config":{"folders":"x"}})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_FALSE(bad.error().empty());
  // The refused upload changes nothing and uses up no revision number.
  EXPECT_EQ(computer(agent->computerID())["config_rev"], 2);
}

TEST_F(DevServerApi, UpdateOfferPointsBelowTheServerAndServesTheOfferedFile) {
  auto agent = enrolled();
  const std::string ask = "/api/agent/update?os=darwin&arch=amd64";
  // That there is no offer is told by three members with empty text, not by leaving them out.
  Value none = {{"version", ""}, {"url", ""}, {"sha256", ""}};
  EXPECT_EQ(agent->get(ask).json(), none);

  stv::test::writeText(dir / "agent-1.0.1", "abc");
  auto offer = admin->post("/admin/update", Value({{"version", "1.0.1"}, {"file", dir / "agent-1.0.1"}}).dump());
  ASSERT_EQ(offer.status, 200) << offer.body;
  // SHA-256 of "abc".
  const std::string digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  // The offer named only a version and a file. The server works out the digest from the contents
  // and builds the link from its own address.
  Value info = agent->get(ask).json();
  EXPECT_EQ(info, Value({{"version", "1.0.1"}, {"url", server->url() + "/dl/agent/darwin-amd64"}, {"sha256", digest}}));
  // An offer is limited to its platform, so an agent asking for another one is told that there is
  // none.
  EXPECT_EQ(agent->get("/api/agent/update?os=windows&arch=amd64").json(), none);

  stv::test::ApiClient plain(server->url());  // the download carries no identity
  auto file = plain.get("/dl/agent/darwin-amd64");
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, "abc");

  // An offer whose file cannot be found is refused, and the earlier offer stays in force.
  EXPECT_EQ(admin->post("/admin/update", Value({{"version", "1.0.2"}, {"file", dir / "missing"}}).dump()).status, 400);
  EXPECT_EQ(agent->get(ask).json()["version"], "1.0.1");
  // Withdrawing the offer ends the download as well as the announcement.
  EXPECT_EQ(admin->del("/admin/update").status, 200);
  EXPECT_EQ(agent->get(ask).json(), none);
  EXPECT_EQ(plain.get("/dl/agent/darwin-amd64").status, 404);
}

TEST_F(DevServerApi, AFalseUpdateOfferSaysWhatTheAdminAskedAndAShortBodyEndsEarly) {
  auto agent = enrolled();
  const std::string ask = "/api/agent/update?os=darwin&arch=amd64";
  std::string file(100'000, 'x');
  stv::test::writeText(dir / "agent-1.0.1", file);
  // This has the length of a SHA-256 digest in hexadecimal but is not the file's. It is handed out
  // as given, as is the link, in place of the values the server would work out.
  const std::string fake(64, 'A');
  auto offer = admin->post("/admin/update", Value({{"version", "1.0.1"},
                                                   {"file", dir / "agent-1.0.1"},
                                                   {"url", "https://elsewhere.example/agent"},
                                                   {"sha256", fake}})
                                                .dump());
  ASSERT_EQ(offer.status, 200) << offer.body;
  EXPECT_EQ(agent->get(ask).json(),
            Value({{"version", "1.0.1"}, {"url", "https://elsewhere.example/agent"}, {"sha256", fake}}));

  auto fault = admin->post("/admin/faults", R"({"path":"/dl/agent/darwin-amd64","short_body":true})");
  ASSERT_EQ(fault.status, 200) << fault.body;
  // A fault is either a short body or a status, and asking for both is refused. The cut download
  // below shows that the fault set before it still stands.
  EXPECT_EQ(admin->post("/admin/faults", R"({"path":"/dl/agent/darwin-amd64","short_body":true,"status":500})").status,
            400);
  // The client sees the announced length and a connection that ends before it.
  stv::HttpClient http(std::chrono::seconds(10));
  // The request is put together by hand because the length announced in the head and the bytes
  // that arrive have to be seen separately.
  stv::HttpRequest req;
  req.url = server->url() + "/dl/agent/darwin-amd64";
  std::int64_t announced = -1;
  std::size_t got = 0;
  req.onHead = [&](long, std::int64_t length) {
    announced = length;
    return true;
  };
  req.onBody = [&](std::string_view chunk) {
    got += chunk.size();
    return true;
  };
  stv::HttpResponse res;
  // send reports the broken transfer as an error, but the callbacks have seen what came before it:
  // 50,000 of the 100,000 bytes announced.
  EXPECT_TRUE(http.send(stv::Context::background(), req, res));
  EXPECT_EQ(announced, 100'000);
  EXPECT_EQ(got, 50'000u);
  // Only the next request was cut.
  stv::test::ApiClient plain(server->url());
  EXPECT_EQ(plain.get("/dl/agent/darwin-amd64").body, file);
}

TEST_F(DevServerApi, EngineDownloadServesTheConfiguredFileForTheAgentsPlatformOnly) {
  stv::test::ApiClient plain(server->url());
  EXPECT_EQ(plain.get("/dl/engine/darwin-amd64").status, 404);  // none configured

  // The size is 10 * 1,048,576 + 1, one byte more than 10 MiB, so a download that ended at that
  // round size would be noticed.
  std::string engine(10'485'761, '\0');
  // The pattern repeats every 251 bytes. That is a prime number, so blocks sized by a power of two
  // that were swapped or repeated would not match.
  for (size_t i = 0; i < engine.size(); i++) engine[i] = static_cast<char>(i * 7 % 251);
  stv::test::writeText(dir / "engine", engine);
  auto o = options();
  o.engineFile = dir / "engine";
  restart(o);
  stv::test::ApiClient fresh(server->url());
  auto a = fresh.get("/dl/engine/darwin-amd64");
  EXPECT_EQ(a.status, 200);
  // Compared inside EXPECT_TRUE so that a failure prints the size, not two texts of over 10 MB.
  EXPECT_TRUE(a.body == engine) << "got " << a.body.size() << " bytes";
  auto other = fresh.get("/dl/engine/linux-amd64");
  EXPECT_EQ(other.status, 404);
  EXPECT_FALSE(other.error().empty());
}

TEST_F(DevServerApi, CredentialsComeWhenAskedForOrWhenHalfTheirLifetimeHasPassed) {
  auto agent = enrolled();
  EXPECT_EQ(settle(*agent)["storage"]["expires_at"], kStart + kLifetime);
  EXPECT_FALSE(agent->poll(1, false).json().contains("storage"));
  now += 100;
  // The third argument asks for credentials outright. The new ones count from kStart + 100, and
  // the half lifetime below is measured from that moment too.
  EXPECT_EQ(agent->poll(1, false, true).json()["storage"]["expires_at"], kStart + 100 + kLifetime);

  now += kLifetime / 2;  // exactly half left: still enough
  EXPECT_FALSE(agent->poll(1, false).json().contains("storage"));
  // One more second leaves less than half the lifetime, and new credentials come without being
  // asked for.
  now += 1;
  EXPECT_EQ(agent->poll(1, false).json()["storage"]["expires_at"], now.load() + kLifetime);
}

TEST_F(DevServerApi, WithoutStorageNoCredentialsAreHandedOut) {
  auto o = options();
  o.storage = {};
  restart(o);
  auto agent = enrolled();
  // Even a first poll that asks for credentials gets none. The prefix, in contrast, is still
  // present as empty text.
  Value r = agent->poll(0, false, true).json();
  EXPECT_FALSE(r.contains("storage"));
  EXPECT_EQ(r["prefix"], "");
}

TEST_F(DevServerApi, ComputerListShowsReportedStateProgressOnlineAndLastJobs) {
  auto agent = enrolled("Desk");
  Value state = {{"hostname", "desk.local"},
                 {"os", "darwin"},
                 {"version", "1.0.0"},
                 {"username", "ann"},
                 {"progress", {{"job_id", "j9"}, {"type", "backup"}, {"bytes", 512}, {"files", 3}}},
                 {"folder_volumes", {{"/Volumes/Ext/Photos", "SER1"}}}};
  // Posted by hand because the reported state has to carry progress and folder volumes.
  auto p = agent->post("/api/agent/poll", Value({{"state", state}, {"config_rev", 1}, {"wait", false}}).dump());
  ASSERT_EQ(p.status, 200) << p.body;
  // Folder-to-volume pairs the agent reported come back in the answers.
  EXPECT_EQ(agent->poll(1, false).json()["folder_volumes"], Value({{"/Volumes/Ext/Photos", "SER1"}}));
  // The poll just before did not carry this state, so it is sent again before the admin's list is
  // read.
  agent->post("/api/agent/poll", Value({{"state", state}, {"config_rev", 1}, {"wait", false}}).dump());

  Value list = admin->get("/admin/computers").json()["computers"];
  ASSERT_EQ(list.size(), 1u);
  Value c = list[0];
  EXPECT_EQ(c["id"], agent->computerID());
  EXPECT_EQ(c["name"], "Desk");
  EXPECT_EQ(c["online"], true);
  EXPECT_EQ(c["state"]["username"], "ann");
  EXPECT_EQ(c["state"]["progress"]["bytes"], 512);
  EXPECT_EQ(c["last_seen"], kStart);

  // A computer counts as online by the time since it was last seen. Moving the clock past
  // kOnlineSeconds turns it offline without any request from the agent.
  now += stv::dev::kOnlineSeconds + 1;
  EXPECT_EQ(admin->get("/admin/computers").json()["computers"][0]["online"], false);
}

TEST_F(DevServerApi, BlockAndUnblockReachTheAgent) {
  auto agent = enrolled();
  settle(*agent);
  std::string base = "/admin/computers/" + agent->computerID();
  // The code is required; a text alone does not block the computer.
  EXPECT_EQ(admin->post(base + "/block", R"({"text":"no code"})").status, 400);
  ASSERT_EQ(admin->post(base + "/block", R"({"code":"suspended","text":"Backups are paused."})").status, 200);
  Value r = agent->poll(1, true).json();
  EXPECT_EQ(r["blocked"], "suspended");
  EXPECT_EQ(r["blocked_text"], "Backups are paused.");
  ASSERT_EQ(admin->post(base + "/unblock", "{}").status, 200);
  // After the unblock both members are gone, not empty, so their absence is what tells the agent
  // that it may go on.
  r = agent->poll(1, true).json();
  EXPECT_FALSE(r.contains("blocked"));
  EXPECT_FALSE(r.contains("blocked_text"));
}

TEST_F(DevServerApi, LongPollIsHeldUntilThereIsSomethingToSay) {
  // Pairs each event that must release a held poll with what its answer has to show. Removal
  // differs from the others: the computer no longer exists, so the poll ends with 410 and an error
  // text.
  struct Case {
    const char* name;
    std::function<void(const std::string& id)> trigger;
    std::function<void(const Answer&)> check;
  } cases[] = {
      {"command", [&](const std::string& id) { admin->command(id, "backup_now"); },
       [](const Answer& a) { EXPECT_EQ(a.json()["commands"].size(), 1u); }},
      {"settings",
       [&](const std::string& id) { admin->post("/admin/computers/" + id + "/config", R"({"config":{}})"); },
       [](const Answer& a) { EXPECT_EQ(a.json()["config_rev"], 2); }},
      {"block",
       [&](const std::string& id) { admin->post("/admin/computers/" + id + "/block", R"({"code":"x","text":"y"})"); },
       [](const Answer& a) { EXPECT_EQ(a.json()["blocked"], "x"); }},
      {"removal", [&](const std::string& id) { admin->del("/admin/computers/" + id); },
       [](const Answer& a) {
         EXPECT_EQ(a.status, 410);
         EXPECT_FALSE(a.error().empty());
       }},
  };
  auto o = options();
  // The hold is longer than the 10 s allowed below, so an answer in time comes from the trigger
  // and not from the end of the hold.
  o.pollHold = 25s;
  restart(o);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new agent for each case keeps its revision at 1 and its queue empty, whatever the case
    // before did to its own computer.
    auto agent = enrolled();
    settle(*agent);
    // launch::async starts the poll on its own thread at once. A deferred call would not run until
    // get, and wait_for would report deferred instead of timeout.
    auto held = std::async(std::launch::async, [&] { return agent->poll(1, true); });
    // Still waiting after 300 ms shows that the poll is held before the event happens, so the
    // trigger is not merely answered by a poll that comes later.
    EXPECT_EQ(held.wait_for(300ms), std::future_status::timeout);
    c.trigger(agent->computerID());
    // If this fails, the future's destructor still waits for the poll, so the test ends only when
    // that returns.
    ASSERT_EQ(held.wait_for(10s), std::future_status::ready);
    c.check(held.get());
  }
}

TEST_F(DevServerApi, LongPollWithNothingToSayEndsAfterTheHold) {
  auto agent = enrolled();
  settle(*agent);
  // Timing starts before the request is sent, so the measured time includes the whole hold.
  auto started = std::chrono::steady_clock::now();
  auto a = agent->poll(1, true);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1900ms);
  ASSERT_EQ(a.status, 200);
  Value r = a.json();
  // The end of the hold is an ordinary 200 answer with an empty command list, not an error, so the
  // agent can simply poll again.
  EXPECT_EQ(r["commands"], Value::array());
  EXPECT_FALSE(r.contains("config"));
  EXPECT_FALSE(r.contains("storage"));
}

TEST_F(DevServerApi, StoppingTheServerAnswersHeldPolls) {
  auto o = options();
  o.pollHold = 25s;
  restart(o);
  auto agent = enrolled();
  settle(*agent);
  auto held = std::async(std::launch::async, [&] { return agent->poll(1, true); });
  ASSERT_EQ(held.wait_for(300ms), std::future_status::timeout);
  stopServer();
  // Five seconds is well below the 25 s hold, so it must be the stop that releases the poll. The
  // agent gets a complete answer with 200, not a broken connection.
  ASSERT_EQ(held.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(held.get().status, 200);
}

}  // namespace
