/*
 * Builds the window's HTTP answers: plain text, and JSON for results, refusals and the fixed OK,
 * which go out through uiJSONText.
 */
#include "agent/ui_http.hpp"

#include "agent/agent.hpp"

namespace stv {

void uiJSONText(httplib::Response& res, int status, std::string text) {
  res.status = status;
  text.push_back('\n');
  res.set_content(std::move(text), "application/json");
}

void uiErr(const Agent& agent, httplib::Response& res, std::string_view message) {
  json::Writer w;
  w.beginObject();
  w.key("error");
  // The text is cleaned first; the writer then handles JSON quoting.
  w.string(agent.clean(message));
  w.endObject();
  uiJSONText(res, 400, w.take());
}

void uiOK(httplib::Response& res) { uiJSONText(res, 200, R"({"ok":true})"); }

void uiText(httplib::Response& res, int status, std::string text) {
  res.status = status;
  res.set_content(std::move(text), "text/plain; charset=utf-8");
}

}  // namespace stv
