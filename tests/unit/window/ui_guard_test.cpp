// The window's access guard, at the HTTP level against the running server: every combination of
// Host, cookie, method and Origin gets exactly the guard's answer.
#include "agent/window/ui_guard.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "window_fixture.hpp"

using stv::test::HeaderList;
using stv::test::rawExchange;
using stv::test::rawRequest;
using stv::test::WindowTest;

namespace {

class Guard : public WindowTest {};

// The cases in these three tables are crossed with one another, and a name only labels a failure.
// An empty optional sends no header line at all, which is not the same as sending an empty value.
struct HostCase {
  const char* name;
  std::optional<std::string> value;  // none: no Host header
  bool ok;
};

struct CookieCase {
  const char* name;
  std::optional<std::string> value;  // none: no Cookie header
  bool ok;
};

struct OriginCase {
  const char* name;
  std::optional<std::string> value;  // none: no Origin header
  // True only where the Origin's host and port repeat the Host header as sent. It counts for
  // methods other than GET.
  bool sameAsHost;
};

}  // namespace

TEST_F(Guard, HostCookieMethodAndOriginDecideTogether) {
  const std::string p = std::to_string(port);
  // Swaps the last character so that the length stays right and exactly one byte differs: a
  // session ending in 'a' gets 'b', any other ending gets 'a'.
  std::string offByOne = session;
  offByOne.back() = offByOne.back() == 'a' ? 'b' : 'a';
  const HostCase hosts[] = {
      {"127.0.0.1 with port", "127.0.0.1:" + p, true},
      {"localhost with port", "localhost:" + p, true},
      {"upper case", "LOCALHOST:" + p, false},
      {"IPv6 literal", "[::1]:" + p, false},
      {"other loopback address", "127.0.0.2:" + p, false},
      {"short loopback form", "127.1:" + p, false},
      {"missing port", "127.0.0.1", false},
      {"another port", "127.0.0.1:" + std::to_string(port + 1), false},
      {"missing header", std::nullopt, false},
  };
  // The first stv_ui cookie decides, so the right value in second place is refused, while a cookie
  // of another name in front does no harm.
  const CookieCase cookies[] = {
      {"none", std::nullopt, false},
      {"right", "stv_ui=" + session, true},
      {"the lasting token", "stv_ui=" + token, false},
      {"right after another cookie", "theme=dark; stv_ui=" + session, true},
      {"same length, one byte off", "stv_ui=" + offByOne, false},
      {"shorter", "stv_ui=" + session.substr(0, session.size() - 1), false},
      {"longer", "stv_ui=" + session + "0", false},
      {"second of two", "stv_ui=" + offByOne + "; stv_ui=" + session, false},
      {"other name", "stv_uix=" + session, false},
  };
  const char* methods[] = {"GET", "POST", "PUT", "DELETE"};
  // "same" is filled in per Host: the Origin a page loaded from that Host sends.
  for (const auto& h : hosts) {
    // Without a Host header the origins still need a text to be built from. The has_value() in the
    // rows below then keeps "same" from counting as a match, as there is nothing to match.
    const std::string hostText = h.value.value_or("127.0.0.1:" + p);
    const std::string otherForm = hostText.starts_with("localhost") ? "http://127.0.0.1:" + p : "http://localhost:" + p;
    const OriginCase origins[] = {
        {"none", std::nullopt, false},
        {"same", "http://" + hostText, h.value.has_value()},
        {"same with a path", "http://" + hostText + "/", h.value.has_value()},
        {"localhost against 127.0.0.1", otherForm, false},
        {"foreign", "https://evil.example", false},
        {"foreign with our port", "http://evil.example:" + p, false},
        {"null", "null", false},
        {"unparsable", "http://[::1:" + p, false},
        {"bad escape", "http://" + hostText + "/%zz", false},
    };
    for (const auto& c : cookies) {
      for (const char* method : methods) {
        for (const auto& o : origins) {
          HeaderList headers;
          if (h.value) headers.emplace_back("Host", *h.value);
          if (c.value) headers.emplace_back("Cookie", *c.value);
          if (o.value) headers.emplace_back("Origin", *o.value);
          auto a = rawExchange(port, rawRequest(method, at("/api/cancel"), headers));
          const std::string what = std::string(h.name) + " / " + c.name + " / " + method + " / " + o.name;
          // Of the 9 x 9 x 4 x 9 = 2916 requests 60 are admitted: two hosts times two cookies
          // times 15, which is GET with each of the nine origins and three other methods with the
          // two matching ones.
          const bool admitted = h.ok && c.ok && (std::string(method) == "GET" || o.sameAsHost);
          if (!admitted) {
            EXPECT_EQ(a.status, 403) << what;
            EXPECT_EQ(a.body, "forbidden") << what;
            // The handler's answers below carry this header, so its absence shows that the request
            // ended at the guard.
            EXPECT_FALSE(a.has("Cache-Control")) << what;
            continue;
          }
          // The cancel handler serves POST only: a GET reaching it is refused by the handler.
          const bool post = std::string(method) == "POST";
          // PUT and DELETE with a matching Origin pass the guard too and get the same 400 as GET.
          EXPECT_EQ(a.status, post ? 200 : 400) << what;
          EXPECT_EQ(a.body, post ? "{\"ok\":true}\n" : "{\"error\":\"bad request\"}\n") << what;
          EXPECT_EQ(a.header("Cache-Control"), "no-store") << what;
          EXPECT_EQ(a.header("Content-Type"), "application/json") << what;
        }
      }
    }
  }
}

TEST(GuardParts, OriginHostIsTheAuthorityOfAUrl) {
  struct Case {
    const char* url;
    // Tells two outcomes apart: none for a URL that cannot be parsed, "" for one that parses but
    // has no authority. "localhost:47615" is of the second kind, since the part before the colon
    // reads as a scheme. A user part is dropped and the port is kept.
    std::optional<std::string> host;
  };
  const Case cases[] = {
      {"http://127.0.0.1:47615", "127.0.0.1:47615"},
      {"http://127.0.0.1:47615/page?q#f", "127.0.0.1:47615"},
      {"HTTP://localhost:47615", "localhost:47615"},
      {"http://user@localhost:47615", "localhost:47615"},
      {"http://[::1]:47615", "[::1]:47615"},
      {"//localhost:47615", "localhost:47615"},
      {"", ""},
      {"null", ""},
      {"localhost:47615", ""},
      {"http:localhost", ""},
      {"http://[::1", std::nullopt},
      {"http://localhost:47a", std::nullopt},
      {"http://local host", std::nullopt},
      {"http://localhost\x01", std::nullopt},
      {"1http://localhost", std::nullopt},
      {"http://localhost/%4", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(stv::urlHost(c.url), c.host) << c.url;
}
