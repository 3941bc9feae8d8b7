#pragma once

namespace stv {

// The agent version ("1.0.0"), reported to the server and compared by the self-update.
extern const char* const kAgentVersion;

}  // namespace stv
