#pragma once
// The HTTP routes of the two APIs and what they share.
#include <httplib.h>

#include <string>

#include "base/context.hpp"
#include "base/log.hpp"
#include "devserver/faults.hpp"
#include "devserver/model.hpp"
#include "devserver/options.hpp"

namespace stv::dev {

struct Services {
  Model& model;
  Faults& faults;
  const Options& opts;
  const std::string& adminToken;
  Context stop;  // ends when the server stops
  const Logger& log;
};

// /api/agent/... and /dl/...: what the agent calls.
void addAgentRoutes(httplib::Server& svr, Services& s);
// /admin/...: guarded by the admin token.
void addAdminRoutes(httplib::Server& svr, Services& s);

}  // namespace stv::dev
