// Includes a folder that machine does not name, and the agent itself, in the order the check reports.
// clang-format off
#include "agent/core/state.hpp"
#include "agent/window/ui_http.hpp"
#include "agent/agent.hpp"
// clang-format on
