// The server's other answers: connecting, saving settings, the update offer and storage records.
// The first byte picks which one the rest is read as.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent/install/self_update.hpp"
#include "agent/install/version_order.hpp"
#include "base/json.hpp"
#include "shared/types.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      stv::EnrollResp r;
      (void)stv::json::decode(text, r);
      break;
    }
    case 1: {
      stv::ConfigResp r;
      (void)stv::json::decode(text, r);
      break;
    }
    case 2: {
      stv::UpdateInfo r;
      if (!stv::json::decode(text, r)) (void)stv::takeOffer(r, "http://127.0.0.1:8080");
      (void)stv::newer(r.Version, "1.0.0");
      break;
    }
    default: {
      stv::Storage r;
      (void)stv::json::decode(text, r);
      break;
    }
  }
  return 0;
}
