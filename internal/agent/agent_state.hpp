#pragma once
// Pieces of the agent's self-description that do not need the agent.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "shared/types.hpp"

namespace stv {

// The login name as sent to the server: the part after the last "\", or empty when there is
// none or it contains "SYSTEM" in any case.
std::string reportedUserName(const std::optional<std::string>& login);

// The server's pairs to adopt: folders without a known serial whose serial is a mounted volume's.
std::map<std::string, std::string> volumesToAdopt(const std::map<std::string, std::string>& known,
                                                  const std::map<std::string, std::string>& fromServer,
                                                  const std::vector<Volume>& mounted);

}  // namespace stv
