#pragma once
// Who the agent is to the server; an answer is applied only for the identity it was asked with.
#include <string>

#include "agent/core/state.hpp"

namespace stv {

struct Identity {
  std::string ComputerID;
  std::string Secret;
  bool operator==(const Identity&) const = default;
};
inline Identity identityOf(const State& s) { return {s.ComputerID, s.Secret}; }

}  // namespace stv
