// Keeping the storage endpoint, bucket, vendor and engine names out of texts shown to people.
#include <re2/re2.h>

#include "agent/agent.hpp"

namespace stv {

namespace {

const RE2& vendorPattern() {
  static const RE2 re(R"((?i)(https?://)?[a-z0-9.\-]*wasabi(sys)?(\.com)?[a-z0-9.\-/]*|wasabi|rclone)");
  return re;
}

// Every occurrence of what in text replaced by with, in one pass.
std::string replaceAll(std::string_view text, std::string_view what, std::string_view with) {
  std::string out;
  size_t from = 0;
  for (size_t at; (at = text.find(what, from)) != std::string_view::npos; from = at + what.size()) {
    if (out.empty()) out.reserve(text.size());
    out.append(text.substr(from, at - from)).append(with);
  }
  if (from == 0) return std::string(text);
  out.append(text.substr(from));
  return out;
}

}  // namespace

void Agent::hideStorage(const Storage* s) {
  if (!s) return;
  std::string_view endpoint = s->Endpoint;
  std::string_view host = endpoint;
  if (auto at = host.find("://"); at != std::string_view::npos) host.remove_prefix(at + 3);
  std::lock_guard lk(hiddenMu);
  hidden.clear();
  for (std::string_view t : {endpoint, host, std::string_view(s->Bucket)}) {
    if (t.size() > 3) hidden.emplace_back(t);
  }
}

std::string Agent::clean(std::string_view text) const {
  std::string out(text);
  {
    std::lock_guard lk(hiddenMu);
    for (const auto& h : hidden) out = replaceAll(out, h, "Stavenor storage");
  }
  RE2::GlobalReplace(&out, vendorPattern(), "Stavenor");
  return out;
}

}  // namespace stv
