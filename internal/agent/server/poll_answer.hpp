#pragma once
// Reading the server's poll answer, its command list apart: one malformed command must not spoil
// the others.
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "shared/types.hpp"

namespace stv {

struct PollAnswer {
  PollResp resp;
  std::vector<Command> commands;
};

// Fills out from doc; commands that do not read are left out, any other fault is the error.
Error readPollAnswer(json::Value doc, PollAnswer& out);

}  // namespace stv
