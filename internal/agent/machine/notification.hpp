#pragma once
// A notice in the system's Notification Center, for when the agent's window is not open.
#include <string>

#include "base/context.hpp"

namespace stv {

// Shows message under the app's name through osascript; false when the program failed, or did not
// end within limit (it is stopped then). Blocks until then.
bool showNotification(const std::string& message, Clock::duration limit);

}  // namespace stv
