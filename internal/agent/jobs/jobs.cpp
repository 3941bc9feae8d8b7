/*
 * Turns the job enums into fixed words, through switches without a default, and makes job
 * identifiers from random bytes.
 */
#include "agent/jobs/jobs.hpp"

#include "base/random.hpp"

namespace stv {

// The view points at a string literal, so it stays valid for the whole run.
std::string_view kindName(JobKind k) {
  switch (k) {
    case JobKind::Backup:
      return "backup";
    case JobKind::Restore:
      return "restore";
  }
  return {};  // not reached: every value has its case, which the compiler checks
}

std::string_view triggerName(Trigger t) {
  switch (t) {
    case Trigger::Schedule:
      return "schedule";
    case Trigger::Retry:
      return "retry";
    case Trigger::Manual:
      return "manual";
    case Trigger::Admin:
      return "admin";
    case Trigger::Queue:
      return "queue";
  }
  return {};
}

std::string_view outcomeName(Outcome o) {
  switch (o) {
    case Outcome::Success:
      return "success";
    case Outcome::Warning:
      return "warning";
    case Outcome::Failed:
      return "failed";
    case Outcome::Cancelled:
      return "cancelled";
  }
  return {};
}

// The argument counts bytes, each written as two digits: 10 bytes give 20.
std::string newJobID() { return randomHex(10); }

}  // namespace stv
