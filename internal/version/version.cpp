// The agent version, fixed when the executable is built: a test build of a newer agent compiles
// this file again with another STV_AGENT_VERSION.
#include "agent/core/version.hpp"

#ifndef STV_AGENT_VERSION
#define STV_AGENT_VERSION "1.0.0"
#endif

namespace stv {

const char* const kAgentVersion = STV_AGENT_VERSION;

// Kept even though nothing in this executable reads it: other copies of the program read it.
[[gnu::used]] extern const char kAgentVersionMark[] = "stavenor-agent-version=" STV_AGENT_VERSION;

}  // namespace stv
