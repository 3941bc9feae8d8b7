// Commands taken from the server: remembered by id, so that one brought again by an answer whose
// delivery was cut (or before the server heard of its receipt) runs only once.
#include <algorithm>

#include "agent/server/server_link.hpp"

namespace stv {

namespace {
// As many as a poll names: the server drops a command once it is named here.
inline constexpr std::size_t kNamedPerPoll = 16;
}  // namespace

bool ServerLink::firstReceipt(const std::string& commandID) const {
  if (commandID.empty()) return true;
  bool first = false;
  st_.update([&](State& s) {
    auto& ids = s.ReceivedCommands;
    // One brought again is named again in the next poll, however many came since.
    auto known = std::find(ids.begin(), ids.end(), commandID);
    first = known == ids.end();
    if (!first) ids.erase(known);
    ids.push_back(commandID);
    if (ids.size() > kMaxReceivedCommands) ids.erase(ids.begin(), ids.end() - kMaxReceivedCommands);
  });
  return first;
}

std::vector<std::string> ServerLink::receivedCommands() const {
  std::vector<std::string> newest;
  st_.view([&](const State& s) {
    const auto& ids = s.ReceivedCommands;
    newest.assign(ids.end() - static_cast<std::ptrdiff_t>(std::min(ids.size(), kNamedPerPoll)), ids.end());
  });
  return newest;
}

}  // namespace stv
