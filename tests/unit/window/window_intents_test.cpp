// The window's handlers over a stand-in agent: what they check themselves, what they hand to the
// agent as intents, and how they show the agent's answers.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent/window/ui_server.hpp"
#include "base/json.hpp"
#include "fake_window_backend.hpp"
#include "raw_http.hpp"
#include "temp_dir.hpp"

using stv::test::FakeWindowBackend;
using stv::test::HeaderList;
using stv::test::RawAnswer;

namespace {

// Tests follow one pattern: answers sets what the agent will say, send makes a real HTTP request
// to the running UIServer, refusal reduces the answer to its error text, and fake->asked() shows
// what reached the agent. gtest builds a new fixture for each test, so the server, backend and
// folder are not shared between them.
class WindowIntents : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pointer is taken before the move, because afterwards the server owns the backend. It
    // does not own anything and is valid only while ui keeps the backend alive.
    auto backend = std::make_unique<FakeWindowBackend>(dir.path());
    fake = backend.get();
    ui = std::make_unique<stv::UIServer>(std::move(backend));
    stv::UIOptions opts;
    opts.firstPort = stv::test::freePorts(3);
    opts.portCount = 3;
    // A fatal failure in SetUp makes gtest skip the test body, so no test talks to a server that
    // did not start.
    ASSERT_FALSE(ui->start(opts));
  }

  // The path must begin with a slash, which is dropped because it is appended to base():
  // "/api/state" becomes base() + "api/state". Host and Origin name the same address, with the
  // port the server really got.
  RawAnswer send(const std::string& method, const std::string& path, const std::string& body = "") const {
    const std::string host = "127.0.0.1:" + std::to_string(ui->port());
    HeaderList h{{"Host", host}, {"Cookie", "stv_ui=" + ui->session()}, {"Origin", "http://" + host}};
    return stv::test::rawExchange(ui->port(), stv::test::rawRequest(method, ui->base() + path.substr(1), h, body));
  }
  // The refusal text of a 400 answer; nullopt for a success.
  static std::optional<std::string> refusal(const RawAnswer& a) {
    if (a.status == 200) return std::nullopt;
    // An unexpected status fails the test but does not stop it, since ASSERT cannot be used in a
    // function that returns a value. A body that is not JSON, or has no error key, then yields
    // "?".
    EXPECT_EQ(a.status, 400) << a.body;
    auto j = stv::json::parse(a.body).value_or(stv::json::Value());
    return j.is_object() && j.contains("error") ? j["error"].get<std::string>() : "?";
  }

  // What the stand-in answers from now on: the defaults, changed by set.
  void answers(const std::function<void(FakeWindowBackend::Script&)>& set) const {
    // Each call starts from a fresh Script, so settings do not add up: a busy set by one call is
    // gone after the next, and an empty set restores the defaults.
    FakeWindowBackend::Script s;
    set(s);
    fake->script(std::move(s));
  }

  // Members are destroyed in reverse order, so the folder must stay declared before ui to outlive
  // the server and the backend that was given its path.
  stv::test::TempDir dir;
  FakeWindowBackend* fake = nullptr;
  std::unique_ptr<stv::UIServer> ui;
};

TEST_F(WindowIntents, SettingsAreCheckedHereAndOnlyThenSavedByTheAgent) {
  const struct {
    const char* name;
    std::string body;
    // nullopt means the settings must be saved, "?" that any refusal will do, and other text must
    // match exactly, brackets included.
    std::optional<std::string> refused;
  } cases[] = {
      {"unreadable", "[1,2]", "[The settings could not be read.]"},
      {"on without folders", R"({"enabled":true,"folders":[]})",
       "[Choose at least one drive or folder, or switch the backup off.]"},
      {"a relative folder", R"({"enabled":true,"folders":["Documents"]})", "?"},
      {"valid, with a mode to normalise", R"({"enabled":true,"folders":["/Users/kim"],"mode":"weekly"})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Saved settings pile up across the rows, so each row compares with the count just before its
    // own request: a refusal leaves it as it was, the valid row adds one.
    const std::size_t before = fake->asked().saved.size();
    auto answer = refusal(send("POST", "/api/config", c.body));
    if (!c.refused) {
      ASSERT_FALSE(answer) << *answer;
      ASSERT_EQ(fake->asked().saved.size(), before + 1);
      // The request said "weekly", so the mode has been normalised by the time the agent is handed
      // the settings.
      EXPECT_EQ(fake->asked().saved.back().Mode, "daily");
      EXPECT_EQ(fake->asked().saved.back().Folders, std::vector<std::string>{"/Users/kim"});
      continue;
    }
    ASSERT_TRUE(answer);
    if (*c.refused != "?") {
      EXPECT_EQ(*answer, *c.refused);
    }
    EXPECT_EQ(fake->asked().saved.size(), before) << "nothing reached the agent";
  }
}

TEST_F(WindowIntents, TheAgentsAnswersAreShownInTheWindowsWords) {
  // An empty folder list passes the window's checks as long as the backup is off, so the refusals
  // below come from the agent.
  const std::string valid = R"({"enabled":false,"folders":[]})";
  answers([](FakeWindowBackend::Script& s) {
    s.saveError = stv::Error::http(409, "Settings are locked by the administrator.");
  });
  EXPECT_EQ(refusal(send("POST", "/api/config", valid)), "[Settings are locked by the administrator.]");
  // A plain failure while saving is replaced by the window's own advice, unlike the 409 above,
  // whose text is shown. For a backup the text of a plain failure is shown as it is.
  answers([](FakeWindowBackend::Script& s) { s.saveError = stv::Error::fail("curl: connection refused"); });
  EXPECT_EQ(refusal(send("POST", "/api/config", valid)),
            "[The settings could not be saved because Stavenor cannot be reached. Check the internet connection and "
            "try again.]");
  answers([](FakeWindowBackend::Script& s) { s.backupError = stv::Error::fail("A job is already running."); });
  EXPECT_EQ(refusal(send("POST", "/api/backup")), "[A job is already running.]");
  answers([](FakeWindowBackend::Script&) {});
  EXPECT_EQ(refusal(send("POST", "/api/backup")), std::nullopt);
  EXPECT_EQ(refusal(send("GET", "/api/backup")), "[bad request]");
  // The two are the POST the agent refused and the one it accepted. The count survives the change
  // of script in between.
  EXPECT_EQ(fake->asked().backups, 2) << "a GET is no intent";
  EXPECT_EQ(refusal(send("POST", "/api/cancel")), std::nullopt);
  EXPECT_EQ(fake->asked().cancels, 1);
}

TEST_F(WindowIntents, ARestoreIsCheckedThenHandedOverWhole) {
  // The destination is padded with two spaces on each side and the time lies thousands of years
  // ahead, so both must be changed on the way to the agent.
  const std::string body = R"({"items":["data/Users/kim/a.txt"],"dest":"  )" + dir.path() + R"(  ","at":99999999999})";
  answers([](FakeWindowBackend::Script& s) { s.busy = true; });
  EXPECT_EQ(refusal(send("POST", "/api/restore", body)), "[A job is running. Wait until it has finished.]");
  // The new script is no longer busy, so this refusal can only come from the switched-off restore.
  answers([](FakeWindowBackend::Script& s) { s.restoreAllowed = false; });
  EXPECT_EQ(refusal(send("POST", "/api/restore", body)),
            "[Restoring from this computer is switched off. Ask your administrator.]");
  EXPECT_TRUE(fake->asked().restores.empty());
  answers([](FakeWindowBackend::Script&) {});
  ASSERT_EQ(refusal(send("POST", "/api/restore", body)), std::nullopt);
  const auto restores = fake->asked().restores;
  ASSERT_EQ(restores.size(), 1u);
  EXPECT_EQ(restores[0].Items, std::vector<std::string>{"data/Users/kim/a.txt"});
  EXPECT_EQ(restores[0].Dest, dir.path()) << "trimmed";
  EXPECT_EQ(restores[0].At, 0) << "a moment in the future is the latest";
}

TEST_F(WindowIntents, TheStateIsTheAgentsSnapshot) {
  stv::WindowSnapshot snap;
  snap.state.ComputerID = "c-1";
  snap.state.ComputerName = "Kim's Mac";
  snap.state.FailCount = 2;
  snap.session.online = true;
  snap.session.blocked = "quota";
  snap.notes = {"The folder /Users/kim/Gone is missing."};
  snap.nextRun = 1765000000;
  // Capturing snap by reference is fine here, because answers runs the lambda before it returns.
  answers([&](FakeWindowBackend::Script& s) { s.snapshot = snap; });
  auto a = send("GET", "/api/state");
  ASSERT_EQ(a.status, 200) << a.body;
  auto j = stv::json::parse(a.body).value_or(stv::json::Value());
  // Stops here when the body was unreadable, before keys are looked up in something that is not an
  // object.
  ASSERT_TRUE(j.is_object());
  EXPECT_EQ(j["connected"], true);
  EXPECT_EQ(j["computer"], "Kim's Mac");
  EXPECT_EQ(j["fail_count"], 2);
  EXPECT_EQ(j["online"], true);
  EXPECT_EQ(j["blocked"], "quota");
  EXPECT_EQ(j["notes"][0], "The folder /Users/kim/Gone is missing.");
  EXPECT_EQ(j["next_run"], 1765000000);
}

TEST_F(WindowIntents, AListingPageIsAskedAndAnsweredInTheWindowsTerms) {
  // Sizes from 1 to 5000 are passed on; zero, negative and unreadable ones become 5000. So does
  // 5001, and the table does not tell whether it was capped or replaced by the default.
  const struct {
    std::string query;
    std::string prefix;
    std::int64_t at;
    std::string after;
    std::size_t size;
  } asks[] = {
      {"", "data/", 0, "", 5000},
      {"?prefix=data/a/&at=1765000000&after=s200&size=100", "data/a/", 1765000000, "s200", 100},
      {"?size=1", "data/", 0, "", 1},
      {"?size=5000", "data/", 0, "", 5000},
      {"?size=5001", "data/", 0, "", 5000},
      {"?size=0", "data/", 0, "", 5000},
      {"?size=-3", "data/", 0, "", 5000},
      {"?size=many", "data/", 0, "", 5000},
  };
  for (const auto& c : asks) {
    ASSERT_EQ(refusal(send("GET", "/api/restore/list" + c.query)), std::nullopt) << c.query;
    // One request is sent per row, so the last recorded listing is the one just asked for.
    const auto asked = fake->asked().listings.back();
    EXPECT_EQ(asked.prefix, c.prefix) << c.query;
    EXPECT_EQ(asked.at, c.at) << c.query;
    EXPECT_EQ(asked.after, c.after) << c.query;
    EXPECT_EQ(asked.size, c.size) << c.query;
  }

  stv::backupEntry e;
  e.Key = "data/a/f.txt";
  e.Name = "f.txt";
  e.Size = 3;
  // More follows from next, not from total: the second page holds one entry of 201 yet says false,
  // because its next is empty. An unknown total is shown as null, and byName selects the order's
  // name.
  const struct {
    std::string next;
    std::optional<std::int64_t> total;
    bool byName;
    std::string tail;  // the answer after its entries
  } pages[] = {
      {"s200", std::nullopt, false, R"("versioned":false,"next":"s200","more":true,"total":null,"order":"storage"})"},
      {"", 201, false, R"("versioned":false,"next":"","more":false,"total":201,"order":"storage"})"},
      {"n5000", 6000, true, R"("versioned":false,"next":"n5000","more":true,"total":6000,"order":"name"})"},
  };
  for (const auto& c : pages) {
    answers([&](FakeWindowBackend::Script& s) { s.page = {{e}, c.next, c.total, c.byName}; });
    auto a = send("GET", "/api/restore/list?prefix=data/a/");
    ASSERT_EQ(a.status, 200) << a.body;
    // The body is compared as text, so the order of the keys and the closing newline are part of
    // what is checked.
    EXPECT_EQ(a.body, R"({"prefix":"data/a/","entries":[{"key":"data/a/f.txt","name":"f.txt","dir":false,"size":3,)"
                      R"("modified":0}],)" +
                          c.tail + "\n");
  }
  // A listing error must also be shown when a later page is asked for, here the one after s200.
  answers([](FakeWindowBackend::Script& s) { s.listingError = stv::Error::fail("This folder is slow."); });
  EXPECT_EQ(refusal(send("GET", "/api/restore/list?prefix=data/a/&after=s200")), "[This folder is slow.]");
}

}  // namespace
