#pragma once
// Fault injection for tests: the next N agent requests of a path are answered with a status, an
// error sentence, a delay or a broken body instead of (or, for a delay alone, before) the real answer.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/mutex.hpp"

namespace stv::dev {

struct FaultRule {
  std::string Path;  // exact path without the query, below /api/agent/ or /dl/
  std::int64_t Count = 1;
  std::int64_t Status = 0;  // 0: the real answer follows the delay
  std::string Error;        // sentence of the error body; empty: the body is "{}"
  std::int64_t DelayMs = 0;
  bool BrokenBody = false;  // a body cut off in the middle of the JSON
  bool ShortBody = false;   // the real answer, announced whole, ends after half of its body
  static const json::Fields<FaultRule>& jsonFields();
};

class Faults {
 public:
  // Checks the rule and appends it; rules for the same path are used in the order added.
  Error add(FaultRule rule);
  std::vector<FaultRule> list() const;
  void clear();
  // The rule that applies to one request of path, counted as used; nullopt when none.
  std::optional<FaultRule> take(const std::string& path);

 private:
  mutable Mutex mu_;
  std::vector<FaultRule> rules_ STV_GUARDED_BY(mu_);
};

}  // namespace stv::dev
