#include "devserver/options.hpp"

#include <charconv>

namespace stv::dev {

const char* const kUsage =
    "usage: stavenor-devserver --data DIR [--listen ADDR] [--port N] [--engine FILE]\n"
    "         [--s3-endpoint URL --s3-bucket NAME [--s3-region R] [--s3-provider P]\n"
    "          [--creds-lifetime SECONDS] [--read-only] [--versioned]] [--poll-hold SECONDS]\n"
    "         [--access-log]\n"
    "  storage keys come from the environment: STV_DEV_S3_ACCESS_KEY, STV_DEV_S3_SECRET_KEY\n";

namespace {

// True only if the whole string is one decimal number within lo..hi. For "80x" from_chars stops at
// the x, so end falls short of the string's end; an empty string or an overflowing number sets ec.
// Out may already hold the parsed value on a refusal, as with "70000" for a port, so use it only
// after true.
bool toInt(const std::string& s, long long lo, long long hi, long long& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && out >= lo && out <= hi;
}

}  // namespace

std::pair<Options, Error> parseOptions(const std::vector<std::string>& args,
                                       const std::function<std::string(const char*)>& env) {
  Options o;
  auto bad = [](const std::string& why) { return std::pair<Options, Error>{Options{}, Error::fail(why)}; };
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a == "--read-only") {
      o.storage.ReadOnly = true;
      continue;
    }
    if (a == "--versioned") {
      o.storage.Versioned = true;
      continue;
    }
    if (a == "--access-log") {
      o.accessLog = true;
      continue;
    }
    if (i + 1 >= args.size()) return bad("missing value or unknown option: " + a);
    const std::string& v = args[++i];
    long long n = 0;
    if (a == "--data") {
      o.dataDir = v;
    } else if (a == "--listen") {
      o.listen = v;
    } else if (a == "--port") {
      if (!toInt(v, 0, 65535, n)) return bad("--port needs a number from 0 to 65535");
      o.port = static_cast<int>(n);
    } else if (a == "--engine") {
      o.engineFile = v;
    } else if (a == "--s3-endpoint") {
      o.storage.Endpoint = v;
    } else if (a == "--s3-bucket") {
      o.storage.Bucket = v;
    } else if (a == "--s3-region") {
      o.storage.Region = v;
    } else if (a == "--s3-provider") {
      o.storage.Provider = v;
    } else if (a == "--creds-lifetime") {
      if (!toInt(v, 60, 366LL * 86400, n)) return bad("--creds-lifetime needs seconds from 60 to 31622400");
      o.storage.LifetimeSeconds = n;
    } else if (a == "--poll-hold") {
      if (!toInt(v, 0, 60, n)) return bad("--poll-hold needs seconds from 0 to 60");
      o.pollHold = std::chrono::seconds(n);
    } else {
      return bad("unknown option: " + a);
    }
  }
  if (o.dataDir.empty()) return bad("--data is required");
  if (o.storage.Endpoint.empty() != o.storage.Bucket.empty()) {
    return bad("--s3-endpoint and --s3-bucket go together");
  }
  if (o.storage.configured()) {
    o.storage.AccessKey = env(kAccessKeyVar);
    o.storage.SecretKey = env(kSecretKeyVar);
    if (o.storage.AccessKey.empty() || o.storage.SecretKey.empty()) {
      return bad(std::string("storage needs the keys in ") + kAccessKeyVar + " and " + kSecretKeyVar);
    }
  }
  return {o, {}};
}

}  // namespace stv::dev
