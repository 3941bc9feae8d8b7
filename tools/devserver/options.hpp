#pragma once
// The server's settings: from the command line, and the storage keys from the environment so
// that they never stand on a command line.
#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "devserver/storage_creds.hpp"

namespace stv::dev {

inline constexpr int kDefaultPort = 8470;
inline constexpr const char* kAccessKeyVar = "STV_DEV_S3_ACCESS_KEY";
inline constexpr const char* kSecretKeyVar = "STV_DEV_S3_SECRET_KEY";

struct Options {
  std::string dataDir;
  std::string listen = "127.0.0.1";
  int port = kDefaultPort;  // 0: any free port
  std::string engineFile;   // served at /dl/engine/darwin-amd64
  StorageSettings storage;
  std::chrono::milliseconds pollHold = std::chrono::seconds(25);
  bool accessLog = false;  // a log line for every answer, to count a fleet's requests
};

extern const char* const kUsage;

// args without the program name; env gives an environment variable's value ("" when unset).
std::pair<Options, Error> parseOptions(const std::vector<std::string>& args,
                                       const std::function<std::string(const char*)>& env);

}  // namespace stv::dev
