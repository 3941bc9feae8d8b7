#pragma once

namespace stv {

// The agent version ("1.0.0"), reported to the server and compared by the self-update.
extern const char* const kAgentVersion;

// The version written into the executable's bytes, so that it can be read from an executable
// without running it.
extern const char kAgentVersionMark[];

}  // namespace stv
