// Keeping the storage endpoint, bucket, vendor and engine names out of texts shown to people.
#include <re2/re2.h>

#include <algorithm>

#include "agent/engine/engine_runner.hpp"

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

// Jobs may overlap with different storages (a restore from another computer's area beside an
// open-file pass), so earlier records stay hidden; the oldest go beyond this many texts.
inline constexpr std::size_t kMaxHiddenTexts = 32;

void EngineRunner::hideStorage(const Storage* s) {
  if (!s) return;
  std::string_view endpoint = s->Endpoint;
  std::string_view host = endpoint;
  if (auto at = host.find("://"); at != std::string_view::npos) host.remove_prefix(at + 3);
  MutexLock lk(hiddenMu_);
  for (std::string_view t : {endpoint, host, std::string_view(s->Bucket)}) {
    if (t.size() <= 3) continue;
    std::erase(hidden_, t);
    hidden_.emplace_back(t);
  }
  if (hidden_.size() > kMaxHiddenTexts) hidden_.erase(hidden_.begin(), hidden_.end() - kMaxHiddenTexts);
}

std::string EngineRunner::clean(std::string_view text) const {
  std::vector<std::string> texts;
  {
    MutexLock lk(hiddenMu_);
    texts = hidden_;
  }
  // Longest first: a bucket name inside another storage's endpoint must not split it.
  std::stable_sort(texts.begin(), texts.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  std::string out(text);
  for (const auto& h : texts) out = replaceAll(out, h, "Stavenor storage");
  RE2::GlobalReplace(&out, vendorPattern(), "Stavenor");
  return out;
}

}  // namespace stv
