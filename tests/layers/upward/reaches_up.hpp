// Includes a folder that machine does not name, and the agent itself.
#include "agent/core/state.hpp"
#include "agent/window/ui_http.hpp"
#include "agent/agent.hpp"
