// The window's JSON operations through the running window server: the state snapshot, connecting,
// saving settings, starting and stopping a backup, the folder listing, and hostile bodies.
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "agent/window/ui_info.hpp"
#include "window_fixture.hpp"

using namespace std::chrono_literals;
using stv::State;
using stv::json::Value;
using stv::test::FakeServer;
using stv::test::RawAnswer;
using stv::test::rawExchange;
using stv::test::rawRequest;
using stv::test::readText;
using stv::test::WindowTest;

namespace {

// Expected both when nothing listens at the server address and when the server answers 200 with a
// body that cannot be used. In either case the page cannot count the settings as saved.
constexpr const char* kUnreachableSave =
    "The settings could not be saved because Stavenor cannot be reached. Check the internet connection and try "
    "again.";

// Adds two ways to see what an operation did outside its own answer: the requests that reached the
// fake server, and the state file on disk.
class WindowAPI : public WindowTest {
 protected:
  // Copies the matching requests in the order the server holds them. The result is a snapshot, so
  // call it again after a further request; the server's record is not reset between the rows of a
  // table.
  std::vector<stv::test::RecordedRequest> sent(const std::string& path) const {
    std::vector<stv::test::RecordedRequest> out;
    for (auto& r : server.requests()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }
  // The raw text of the file. Comparing it before and after an operation catches a change to any
  // stored member, also one the test does not name.
  std::string stateFile() const { return readText(agent->parts().state().path()); }
};

}  // namespace

TEST_F(WindowAPI, SnapshotOfAFreshAgentHasEveryMember) {
  auto a = get("/api/state");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.header("Content-Type"), "application/json");
  EXPECT_TRUE(a.body.ends_with("}\n"));
  Value s = jsonOf(a);
  const char* keys[] = {"version",      "os",         "connected",    "revoked",       "online",
                        "last_error",   "blocked",    "blocked_text", "progress",      "notes",
                        "org",          "computer",   "place",        "config",        "next_run",
                        "last_success", "fail_count", "history",      "pending_count", "pending"};
  // The size check and the loop below together fix the exact set of members: the loop finds a
  // missing one, the size an extra one. A new member of the snapshot must be added to this list.
  EXPECT_EQ(s.size(), std::size(keys));
  for (const char* k : keys) EXPECT_TRUE(s.contains(k)) << k;
  EXPECT_EQ(s["version"], "1.0.0");
  EXPECT_EQ(s["os"], "darwin");
  EXPECT_EQ(s["connected"], false);
  EXPECT_TRUE(s["progress"].is_null());
  EXPECT_EQ(s["pending"], Value::array());
  EXPECT_EQ(s["pending_count"], 0);
  EXPECT_EQ(s["next_run"], 0);
  // The defaults are encoded and parsed again, so both sides are compared as JSON values and a
  // changed default needs no change here.
  EXPECT_EQ(s["config"], Value::parse(stv::json::encode(stv::defaultState().Config)));
}

TEST_F(WindowAPI, SnapshotShowsTheStoredStateAndTheLiveFields) {
  arrange([](State& s) {
    s.ComputerID = "comp-1";
    s.Secret = "s3cret";
    s.ComputerName = "Studio Mac";
    s.OrgName = "Acme";
    s.Place = "Office";
    s.Config.Enabled = true;
    s.Config.Folders = {"/Users/ann"};
    s.Config.Mode = "interval";
    s.Config.IntervalHours = 4;
    s.LastRun = 1765000000;
    s.LastSuccess = 1765000100;
    s.FailCount = 0;
    for (int i = 1; i <= 7; i++) s.Pending.push_back(stv::PendingFile{"/Users/ann/f" + std::to_string(i), "k", 1});
    s.History = {stv::LocalJob{"backup", "success", 1, 2, 3, 4, "Done."}};
  });
  // A blocking answer, then a poll that got none.
  stv::PollResp answer;
  answer.Blocked = "suspended";
  answer.BlockedText = "Paused by your administrator.";
  answered(answer);
  // Must come after the answer above. Losing the connection sets online to false and gives the
  // error sentence, but the block from the last answer stays in force, as the checks below show.
  agent->parts().link().lostConnection();
  agent->parts().jobs().setNotes({"A folder is missing."});
  // The job has to run before its progress is set: setProgress() is given no job ID, and the
  // snapshot takes the ID from the job started here.
  startJob("job-1");
  agent->parts().jobs().setProgress(10, 0, 0, "", 0);
  Value s = jsonOf(get("/api/state"));
  EXPECT_EQ(s["connected"], true);
  EXPECT_EQ(s["online"], false);
  EXPECT_EQ(s["revoked"], false);
  EXPECT_EQ(s["last_error"], "No connection to Stavenor. Trying again.");
  EXPECT_EQ(s["blocked"], "suspended");
  EXPECT_EQ(s["blocked_text"], "Paused by your administrator.");
  EXPECT_EQ(s["notes"], Value({"A folder is missing."}));
  EXPECT_EQ(s["progress"]["job_id"], "job-1");
  EXPECT_EQ(s["progress"]["bytes"], 10);
  EXPECT_EQ(s["org"], "Acme");
  EXPECT_EQ(s["computer"], "Studio Mac");
  EXPECT_EQ(s["place"], "Office");
  EXPECT_EQ(s["config"]["folders"], Value({"/Users/ann"}));
  // Counted from the last run, not from the last success 100 seconds later: 1765000000 plus 4
  // hours of 3600 seconds is 1765014400.
  EXPECT_EQ(s["next_run"], 1765000000 + 4 * 3600);
  EXPECT_EQ(s["last_success"], 1765000100);
  EXPECT_EQ(s["history"][0]["message"], "Done.");
  // The count covers all seven waiting files while the list below stops after the first five, so
  // the page must take the total from here and not from the length of the list.
  EXPECT_EQ(s["pending_count"], 7);
  EXPECT_EQ(s["pending"], Value({"/Users/ann/f1", "/Users/ann/f2", "/Users/ann/f3", "/Users/ann/f4", "/Users/ann/f5"}));
  // The secret never reaches the window.
  EXPECT_EQ(get("/api/state").body.find("s3cret"), std::string::npos);
  // The next answer: online again, the sentence gone.
  answered(answer);
  Value again = jsonOf(get("/api/state"));
  EXPECT_EQ(again["online"], true);
  EXPECT_EQ(again["last_error"], "");
  // The same answer was given again, and it still carries the block. Being online and being
  // blocked are independent of each other.
  EXPECT_EQ(again["blocked"], "suspended");
}

TEST_F(WindowAPI, OperationsThatChangeThingsRefuseOtherMethodsThanPost) {
  // The right origin, the session and a code are all sent, so that the method is the only thing
  // left to refuse.
  const std::string origin = "http://" + host();
  // The texts are those each operation also gives for a request it cannot read; a wrong method has
  // no sentence of its own.
  const struct {
    const char* path;
    std::string text;
  } cases[] = {
      {"/api/connect", "Enter the connection code."},
      {"/api/config", "The settings could not be read."},
      {"/api/backup", "bad request"},
      {"/api/cancel", "bad request"},
      {"/api/restore", "The request could not be read."},
  };
  // Enrolled first, so that an operation which did run could reach the server or change the file,
  // and the three checks after the loop would notice it.
  enroll();
  const std::string before = stateFile();
  for (const auto& c : cases) {
    for (const char* method : {"GET", "PUT", "DELETE", "PATCH", "OPTIONS"}) {
      auto a = rawExchange(port, rawRequest(method, at(c.path), authed({{"Origin", origin}}), "{\"code\":\"X\"}"));
      EXPECT_EQ(refusal(a), c.text) << method << " " << c.path;
    }
  }
  EXPECT_EQ(stateFile(), before);
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(agent->parts().jobs().waiting(), 0u);
}

// The operation answers only after it has waited for the computer's name, so the time is taken
// around the whole request. Running out of waits is not a failure: the answer is still ok.
TEST_F(WindowAPI, ConnectEnrolsWithTheCodeAsTypedAndWaitsBrieflyForTheName) {
  server.on("POST", "/api/agent/enroll", FakeServer::reply(200, R"({"computer_id":"comp-9","secret":"n3w"})"));
  const auto start = std::chrono::steady_clock::now();
  // The member is written in capitals on purpose: names in the body are matched without regard to
  // letter case.
  auto a = post("/api/connect", R"({"CODE":"  stv-abcd-efgh "})");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, "{\"ok\":true}\n");
  // No poll loop runs here, so the name never comes: the 20 short waits pass in full.
  EXPECT_GE(took, 20 * agent->parts().timing().connectNamePause);
  auto enrolments = sent("/api/agent/enroll");
  // Exactly one request, so the repeated waits for the name do not enrol again.
  ASSERT_EQ(enrolments.size(), 1u);
  // The spaces around the code reach the server untouched; the window does not trim or check it.
  EXPECT_EQ(nlohmann::json::parse(enrolments[0].body)["code"], "  stv-abcd-efgh ");
  EXPECT_TRUE(agent->parts().link().enrolled());
  EXPECT_EQ(agent->parts().state().get().ComputerID, "comp-9");
}

TEST_F(WindowAPI, ConnectShowsWhyItFailedAndChangesNothing) {
  // Starts from an existing connection, so the comparison at the end also proves that a failed
  // attempt to connect again does not drop the old one.
  enroll("kept", "kept-secret");
  const std::string before = stateFile();
  // The rows with a status show how the server's answer becomes a sentence: its own error text is
  // passed on, with a storage host name in it replaced, and a general sentence stands in where
  // there is none. The last row is valid JSON of 4,108 bytes, so only its size is wrong.
  const struct {
    const char* name;
    std::string body;
    int status;  // the server's answer; 0: no request reaches it
    std::string answer;
    std::string text;
  } cases[] = {
      {"refused code", R"({"code":"X"})", 409, R"({"error":"This code was used already."})",
       "This code was used already."},
      {"refusal without a sentence", R"({"code":"X"})", 500, "", "The Stavenor server answered with an error (500)."},
      {"refusal naming the storage", R"({"code":"X"})", 400, R"({"error":"Storage at s3.wasabisys.com is down."})",
       "Storage at Stavenor is down."},
      {"unreadable answer", R"({"code":"X"})", 200, "<html>",
       "Could not reach Stavenor. Check the internet connection and try again."},
      {"code of the wrong type", R"({"code":42})", 0, "", "Enter the connection code."},
      {"not an object", R"(["X"])", 0, "", "Enter the connection code."},
      {"null", "null", 0, "", "Enter the connection code."},
      {"broken JSON", R"({"code":"X")", 0, "", "Enter the connection code."},
      {"empty body", "", 0, "", "Enter the connection code."},
      {"over 4,096 bytes", R"({"code":"X")" + std::string(4096, ' ') + "}", 0, "", "Enter the connection code."},
  };
  for (const auto& c : cases) {
    // A row with status 0 leaves the handler of the row before in place. A request sent by mistake
    // would therefore be answered, and the count below is what reveals it.
    if (c.status) server.on("POST", "/api/agent/enroll", FakeServer::reply(c.status, c.answer));
    // Requests add up over the rows, so each row is judged by the difference it makes.
    const size_t before_requests = sent("/api/agent/enroll").size();
    EXPECT_EQ(refusal(post("/api/connect", c.body)), c.text) << c.name;
    EXPECT_EQ(sent("/api/agent/enroll").size(), before_requests + (c.status ? 1 : 0)) << c.name;
  }
  EXPECT_EQ(stateFile(), before);
}

TEST_F(WindowAPI, ConnectPassesAMissingCodeOnAsEmptyAndAcceptsABodyAtItsLimit) {
  // The sentence comes from the server alone, so seeing it in the answer means that the request
  // got past the window's own checks.
  server.on("POST", "/api/agent/enroll", FakeServer::reply(400, R"({"error":"Enter a valid code."})"));
  EXPECT_EQ(refusal(post("/api/connect", "{}")), "Enter a valid code.");
  std::string atLimit = R"({"code":"Y")";
  // The spaces go before the closing brace, where JSON allows them: 11 characters, 4,084 spaces
  // and the brace make 4,096.
  atLimit += std::string(4096 - atLimit.size() - 1, ' ') + "}";
  ASSERT_EQ(atLimit.size(), 4096u);
  EXPECT_EQ(refusal(post("/api/connect", atLimit)), "Enter a valid code.");
  auto enrolments = sent("/api/agent/enroll");
  ASSERT_EQ(enrolments.size(), 2u);
  // A missing code is left to the server to refuse, unlike a code of the wrong type, which is
  // refused in the window without a request.
  EXPECT_EQ(nlohmann::json::parse(enrolments[0].body)["code"], "");
  EXPECT_EQ(nlohmann::json::parse(enrolments[1].body)["code"], "Y");
}

TEST_F(WindowAPI, SettingsAreCheckedThenStoredOnlyWhenTheServerAcceptsThem) {
  enroll();
  // Differs from the revision in the server's answer, so that the 4 checked later can only have
  // come from that answer.
  arrange([](State& s) { s.ConfigRev = 3; });
  server.on("POST", "/api/agent/config", FakeServer::reply(200, R"({"config_rev":4})"));
  // Each of these must be refused before the server is asked. The last row is a valid object
  // followed by 1,048,576 spaces, so it passes the limit by just the length of the object.
  const struct {
    const char* name;
    std::string body;
    std::string text;  // "" = accepted
  } cases[] = {
      {"switched on without folders", R"({"enabled":true,"folders":[]})",
       "Choose at least one drive or folder, or switch the backup off."},
      {"a relative folder", R"({"enabled":true,"folders":["/Users/ann","Documents"]})", "not a full path: Documents"},
      {"the whole disk", R"({"folders":["/"]})", "the whole disk (/) cannot be selected; choose folders inside it"},
      {"folders not a list", R"({"folders":"/Users/ann"})", "The settings could not be read."},
      {"enabled not a boolean", R"({"enabled":"yes"})", "The settings could not be read."},
      {"hours not a whole number", R"({"interval_hours":4.5})", "The settings could not be read."},
      {"a list", R"([{"enabled":true}])", "The settings could not be read."},
      {"broken JSON", R"({"enabled":true,)", "The settings could not be read."},
      {"over 1 MiB", R"({"enabled":false,"folders":[]})" + std::string(1048576, ' '),
       "The settings could not be read."},
  };
  const std::string before = stateFile();
  for (const auto& c : cases) EXPECT_EQ(refusal(post("/api/config", c.body)), c.text) << c.name;
  // The server would accept whatever it got, so an empty list here shows that the refusals were
  // made by the window itself.
  EXPECT_TRUE(sent("/api/agent/config").empty());
  EXPECT_EQ(stateFile(), before);

  // Switched off without folders is fine; the settings go out normalised, unknown members dropped.
  auto ok = post("/api/config", R"({"Enabled":false,"folders":[],"mode":"weekly","interval_hours":0,"colour":"red"})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, "{\"ok\":true}\n");
  auto up = sent("/api/agent/config");
  ASSERT_EQ(up.size(), 1u);
  // The request is signed with the computer ID and its secret, joined by a dot, as enroll() stored
  // them.
  EXPECT_EQ(up[0].header("Authorization"), "Bearer comp-1.s3cret");
  auto sentConfig = nlohmann::json::parse(up[0].body)["config"];
  // Values that cannot be used are replaced, not refused: the unknown mode weekly becomes daily,
  // and an interval of 0 hours becomes 6.
  EXPECT_EQ(sentConfig["mode"], "daily");
  EXPECT_EQ(sentConfig["interval_hours"], 6);
  EXPECT_FALSE(sentConfig.contains("colour"));
  State s = agent->parts().state().get();
  EXPECT_EQ(s.ConfigRev, 4);
  // What is stored must equal what was sent, after normalising. Storing the page's raw body
  // instead would leave the computer and the server with different settings.
  EXPECT_EQ(nlohmann::json::parse(stv::json::encode(s.Config)), sentConfig);

  // A body of exactly 1 MiB is read.
  std::string atLimit = R"({"enabled":true,"folders":["/Users/ann/Documents"]})";
  // Spaces after the object are valid JSON, so the body is filled up to the limit without changing
  // its meaning.
  atLimit += std::string(1048576 - atLimit.size(), ' ');
  ASSERT_EQ(post("/api/config", atLimit).status, 200);
  EXPECT_EQ(agent->parts().state().get().Config.Folders, std::vector<std::string>{"/Users/ann/Documents"});
}

TEST_F(WindowAPI, ThePageNeverSetsWhatOnlyTheAdministratorSets) {
  enroll();
  // Each value is the opposite of, or different from, what the page sends below: false against
  // true, 500 against 0, one pattern against none. If the page's value got through, it would show.
  arrange([](State& s) {
    s.Config.Excludes = {"*.tmp"};
    s.Config.BwLimitKbps = 500;
    s.Config.AllowLocalRestore = false;
  });
  server.on("POST", "/api/agent/config", FakeServer::reply(200, R"({"config_rev":9})"));
  auto a = post("/api/config", R"({"enabled":true,"folders":["/Users/ann/Documents"],"mode":"daily",)"
                               R"("daily_time":"09:00","allow_local_restore":true,"bwlimit_kbps":0,"excludes":[]})");
  ASSERT_EQ(a.status, 200) << a.body;
  auto up = sent("/api/agent/config");
  ASSERT_EQ(up.size(), 1u);
  auto sentConfig = nlohmann::json::parse(up[0].body)["config"];
  // Checked in the outgoing request and again in the stored state, because the page's values must
  // be dropped before the settings are sent and not only when they are saved.
  EXPECT_EQ(sentConfig["allow_local_restore"], false);
  EXPECT_EQ(sentConfig["bwlimit_kbps"], 500);
  EXPECT_EQ(sentConfig["excludes"], nlohmann::json::array({"*.tmp"}));
  EXPECT_EQ(sentConfig["daily_time"], "09:00") << "what the page sets still goes out";
  const State s = agent->parts().state().get();
  EXPECT_FALSE(s.Config.AllowLocalRestore);
  EXPECT_EQ(s.Config.BwLimitKbps, 500);
  EXPECT_EQ(s.Config.Excludes, std::vector<std::string>{"*.tmp"});
  EXPECT_EQ(s.Config.Folders, std::vector<std::string>{"/Users/ann/Documents"});
}

TEST_F(WindowAPI, SettingsTheServerDoesNotTakeAreNotStored) {
  enroll();
  // The old folder differs from the one in the body, so settings stored before the server's answer
  // is known would change the file.
  arrange([](State& s) {
    s.ConfigRev = 3;
    s.Config.Folders = {"/Users/old"};
  });
  const std::string before = stateFile();
  const std::string body = R"({"enabled":true,"folders":["/Users/new"]})";
  // A status of 200 is not enough. If the answer is cut short, or its revision is text and not a
  // number, the settings count as not saved and the old ones stay.
  const struct {
    const char* name;
    int status;  // 0: the server cannot be reached
    std::string answer;
    std::string text;
  } cases[] = {
      {"refused with a sentence", 409, R"({"error":"Settings are managed centrally."})",
       "Settings are managed centrally."},
      {"refused without one", 503, "", "The Stavenor server answered with an error (503)."},
      {"unreadable answer", 200, R"({"config_rev":)", kUnreachableSave},
      {"answer of the wrong type", 200, R"({"config_rev":"5"})", kUnreachableSave},
  };
  for (const auto& c : cases) {
    server.on("POST", "/api/agent/config", FakeServer::reply(c.status, c.answer));
    EXPECT_EQ(refusal(post("/api/config", body)), c.text) << c.name;
  }
  EXPECT_EQ(stateFile(), before);

  // The same agent started again with a server address where nothing listens.
  agent.reset();
  ::setenv("STV_SERVER", "http://127.0.0.1:1", 1);
  // Read again only after the variable is set, since the settings take the server address from the
  // environment.
  options.settings = stv::readSettings();
  // Nothing may use the agent between the reset and this line, and stateFile() does. The macro
  // ends the test if starting fails; a fatal failure inside a helper would otherwise only leave
  // the helper.
  ASSERT_NO_FATAL_FAILURE(startWindow());
  EXPECT_EQ(refusal(post("/api/config", body)), kUnreachableSave);
  EXPECT_EQ(stateFile(), before);
}

TEST_F(WindowAPI, BackupIsRefusedForTheFirstReasonThatHoldsAndOtherwiseQueued) {
  // Rows keep later reasons switched on to prove the order of the checks. The row without folders
  // is also blocked and busy, yet only the sentence about folders is given; the next row drops
  // that reason and the block is named.
  const struct {
    const char* name;
    bool connected, folders, blocked, busy;
    std::string text;  // "" = queued
  } cases[] = {
      {"not connected", false, true, true, true, "This computer is not connected to Stavenor."},
      {"no folders", true, false, true, true, "Choose what to back up first, then save."},
      {"blocked", true, true, true, true, "Backups are paused by your administrator."},
      {"busy", true, true, false, true, "A job is already running."},
      {"ready, even with backups switched off", true, true, false, false, ""},
  };
  for (const auto& c : cases) {
    arrange([&](State& s) {
      // An empty computer ID is enough to count as not connected, even though a secret is stored.
      s.ComputerID = c.connected ? "comp-1" : "";
      s.Secret = "s";
      // Off in every row, because the switch governs planned backups and must not stop one asked
      // for by hand.
      s.Config.Enabled = false;
      s.Config.Folders = c.folders ? std::vector<std::string>{"/Users/ann"} : std::vector<std::string>{};
    });
    {
      // Every row gives a new answer, also when it is not blocked, since a block stays until
      // another answer lifts it.
      stv::PollResp answer;
      answer.Blocked = c.blocked ? "suspended" : "";
      answer.BlockedText = c.blocked ? "Backups are paused by your administrator." : "";
      answered(answer);
    }
    // The job of an earlier row is still running at this point, so a row that is not busy has to
    // end it.
    if (c.busy) {
      startJob();
    } else {
      endJob();
    }
    auto a = post("/api/backup");
    if (!c.text.empty()) {
      EXPECT_EQ(refusal(a), c.text) << c.name;
      EXPECT_EQ(agent->parts().jobs().waiting(), 0u) << c.name;
      continue;
    }
    EXPECT_EQ(a.status, 200) << c.name;
    // Takes the job off the queue, so that none is left for the check after the loop. The timeout
    // keeps the test from waiting without end if nothing was queued.
    auto job = agent->parts().jobs().next(bg.withTimeout(1s));
    ASSERT_TRUE(job) << c.name;
    EXPECT_EQ(job->typ, stv::JobKind::Backup);
    EXPECT_EQ(job->trigger, stv::Trigger::Manual);
    // Empty because no command from the server is behind this backup; the manual trigger above
    // says the same.
    EXPECT_EQ(job->commandID, "");
    EXPECT_FALSE(job->restore);
  }
  // A block without a sentence gives an empty one.
  {
    stv::PollResp answer;
    answer.Blocked = "refused";
    answered(answer);
  }
  // The last row left the computer connected, with folders and with no job running, so the block
  // is the only reason left. Its code alone refuses the backup, whether or not a sentence came
  // with it.
  EXPECT_EQ(refusal(post("/api/backup")), "");
}

TEST_F(WindowAPI, CancelStopsTheRunningJobIfThereIsOne) {
  // Without a running job there is nothing to stop, and that counts as success. The page can send
  // this even if the job has just ended.
  EXPECT_EQ(post("/api/cancel").body, "{\"ok\":true}\n");
  // Atomic because the callback can run on a thread of the window server while the test reads the
  // count.
  std::atomic<int> calls{0};
  startJob().onCancel([&calls] { calls++; });
  EXPECT_EQ(post("/api/cancel").body, "{\"ok\":true}\n");
  // Read directly after the answer, so the job must have been told to stop before the answer was
  // sent.
  EXPECT_EQ(calls, 1);
}

TEST_F(WindowAPI, FolderListingAlwaysAnswersWithTheListing) {
  // The files are there only for the sake of their folders. The expected names below leave out the
  // hidden folder.
  stv::test::writeText(dir / "tree/b/x", "");
  stv::test::writeText(dir / "tree/A/x", "");
  stv::test::writeText(dir / "tree/.hidden/x", "");
  // The slash binds tighter than the plus, so the path is joined first and the query put in front
  // of it. The row with a zero byte gives explicit lengths, 7 and 5, because a plain literal would
  // end at that byte.
  const struct {
    const char* name;
    std::string query;
    std::string path, parent, error;
    std::vector<std::string> names;
  } cases[] = {
      {"a folder", "?path=" + dir / "tree", dir / "tree", dir.path(), "", {"A", "b"}},
      {"dots cleaned", "?path=" + dir / "tree/A/../", dir / "tree", dir.path(), "", {"A", "b"}},
      {"encoded", "?path=" + dir / "tree%2FA%2F..", dir / "tree", dir.path(), "", {"A", "b"}},
      {"relative", "?path=tree", "tree", "", "That is not a full path.", {}},
      {"with NUL",
       "?path=" + dir / "tree%00/A",
       dir / std::string("tree\0/A", 7),
       dir / std::string("tree\0", 5),
       "This folder cannot be opened.",
       {}},
      {"missing", "?path=/no/such/folder", "/no/such/folder", "/no/such", "This folder cannot be opened.", {}},
  };
  for (const auto& c : cases) {
    auto a = get("/api/fs" + c.query);
    // The status is 200 even for a folder that cannot be opened. The page finds the reason in the
    // error member and still gets a path and a parent to go back to.
    ASSERT_EQ(a.status, 200) << c.name;
    Value r = jsonOf(a);
    EXPECT_EQ(r["path"], c.path) << c.name;
    EXPECT_EQ(r["parent"], c.parent) << c.name;
    // The default covers listings without an error member, so a missing one and an empty one are
    // treated alike.
    EXPECT_EQ(r.value("error", ""), c.error) << c.name;
    std::vector<std::string> names;
    for (const auto& e : r["entries"]) names.push_back(e["name"]);
    EXPECT_EQ(names, c.names) << c.name;
  }
  // Without a path the answer is the top level, whose own path is empty and whose entries are the
  // places to start from.
  Value top = jsonOf(get("/api/fs"));
  EXPECT_EQ(top["path"], "");
  EXPECT_EQ(top["entries"][0]["name"], "Macintosh HD (/)");
}

TEST_F(WindowAPI, HostileBodiesAreRefusedWithTheOperationsTextAndChangeNothing) {
  enroll();
  // Restoring is allowed and folders are chosen, so that the restore route has no other ground for
  // refusing than the body.
  arrange([](State& s) {
    s.Config.AllowLocalRestore = true;
    s.Config.Folders = {"/Users/ann"};
  });
  const std::string before = stateFile();
  // Balanced brackets, 100,000 deep. A parser that calls itself for each level could run out of
  // stack here and take the whole program down, not just fail the request.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  std::string items = R"({"items":[)";
  // Every item but the first gets a comma in front, which keeps the list valid JSON; it must be
  // refused for its length and not for its form.
  for (int i = 0; i < 10000; i++) items += std::string(i ? "," : "") + "\"data/Users/ann/f" + std::to_string(i) + "\"";
  items += "]}";
  const struct {
    const char* path;
    std::string text;
  } routes[] = {
      {"/api/connect", "Enter the connection code."},
      {"/api/config", "The settings could not be read."},
      {"/api/restore", "The request could not be read."},
  };
  // One body is sent to all three routes, so the row of wrong types spoils a member for each: code
  // is a list, folders an object and items a string. The row with a zero byte needs its length of
  // 14, or the text would end inside the string.
  const std::pair<const char*, std::string> bodies[] = {
      {"broken JSON", "{\"a\":"},
      {"a string", "\"text\""},
      {"a number", "12"},
      {"deeply nested", deep},
      {"wrong member types", R"({"code":[1],"folders":{"a":1},"items":"data/x","dest":5,"at":"now","enabled":1})"},
      {"NUL bytes", std::string("{\"code\":\"a\0b\"}", 14)},
      {"invalid UTF-8 outside strings", "{\xff\xfe}"},
      {"over 1 MiB", "{\"code\":\"" + std::string(1048577, 'x') + "\"}"},
  };
  // All 24 pairs must give the sentence of the route, whatever is wrong with the body, so no
  // parser message reaches the page.
  for (const auto& r : routes) {
    for (const auto& [name, body] : bodies) EXPECT_EQ(refusal(post(r.path, body)), r.text) << r.path << " " << name;
  }
  // A body sent in chunks is held to the same limit.
  std::string chunked = "POST " + at("/api/config") + " HTTP/1.1\r\nHost: " + host() + "\r\nCookie: stv_ui=" + session +
                        "\r\nOrigin: http://" + host() + "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  // Each chunk is hexadecimal 10000, which is 65,536 bytes. Sixteen of them make exactly 1 MiB and
  // the seventeenth goes past it, though no single chunk is large.
  for (int i = 0; i < 20; i++) chunked += "10000\r\n" + std::string(65536, ' ') + "\r\n";
  chunked += "0\r\n\r\n";
  EXPECT_EQ(refusal(rawExchange(port, chunked)), "The settings could not be read.");
  // 10,000 items read well but are too many.
  EXPECT_EQ(refusal(post("/api/restore", items)), "Tick the files or folders to restore.");

  EXPECT_EQ(stateFile(), before);
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(agent->parts().jobs().waiting(), 0u);
  // The server must still answer normally after all of this, which a crash or a stuck request
  // would prevent.
  EXPECT_EQ(get("/api/state").status, 200);
}

TEST_F(WindowAPI, AJobsProblemsComeFromItsOwnRouteAndTheSnapshotOnlyCountsThem) {
  std::vector<stv::JobProblem> many;
  // Only 100 problems are kept while the count set below says 250. The two are separate values,
  // and the count must not be worked out from the list.
  for (int i = 0; i < 100; i++) many.push_back({"/Users/ann/f" + std::to_string(i), "It could not be read."});
  arrange([&](State& s) {
    stv::LocalJob warned{"backup", "warning", 1, 2, 3, 4, "Backed up 4 files (3 B). 250 items could not be backed up."};
    warned.ID = "0123456789abcdef0123";
    warned.Problems = many;
    warned.ProblemCount = 250;
    // Has no ID and no problems. It shows that the snapshot leaves the count out when there is
    // nothing to count, and the lookups at the end must not find it by an empty ID.
    stv::LocalJob older{"backup", "success", 0, 1, 0, 0, "Done."};
    s.History = {warned, older};
  });
  startJob("job-2");
  // The total of files comes last, after the current file: 100 of 400 bytes are done, and 1 of 8
  // files.
  agent->parts().jobs().setProgress(100, 400, 1, "a.bin", 50, 8);

  auto state = get("/api/state");
  Value s = jsonOf(state);
  EXPECT_EQ(s["history"][0]["id"], "0123456789abcdef0123");
  EXPECT_EQ(s["history"][0]["problem_count"], 250);
  EXPECT_FALSE(s["history"][0].contains("problems"));
  EXPECT_FALSE(s["history"][1].contains("problem_count"));
  // Searches the raw text, so a problem's path is found under whatever member it might appear.
  EXPECT_EQ(state.body.find("/Users/ann/f0"), std::string::npos);
  EXPECT_EQ(s["progress"]["total_bytes"], 400);
  EXPECT_EQ(s["progress"]["files"], 1);
  EXPECT_EQ(s["progress"]["total_files"], 8);

  Value job = jsonOf(get("/api/job?id=0123456789abcdef0123"));
  EXPECT_EQ(job["id"], "0123456789abcdef0123");
  EXPECT_EQ(job["problem_count"], 250);
  // Stops the test if the list is shorter, because the next line reads its last entry by index.
  ASSERT_EQ(job["problems"].size(), 100u);
  // The list of pairs becomes a JSON object, and equality means that an entry has these two
  // members and no others.
  EXPECT_EQ(job["problems"][99], Value({{"path", "/Users/ann/f99"}, {"reason", "It could not be read."}}));
  // An unknown ID, an empty one and none at all get the same answer, so the page needs only one
  // way to handle a job that has dropped out of the history.
  for (const char* gone : {"/api/job?id=ffffffffffffffffffff", "/api/job?id=", "/api/job"}) {
    auto a = get(gone);
    EXPECT_EQ(a.status, 400) << gone;
    EXPECT_EQ(jsonOf(a)["error"], "This job is no longer in the history.") << gone;
  }
}
