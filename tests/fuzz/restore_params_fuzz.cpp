// A restore command's parameters, and where its items would be written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/machine/paths.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "shared/types.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  stv::RestoreParams p;
  (void)stv::json::decode(std::string_view(reinterpret_cast<const char*>(data), size), p);
  const std::string dest = "/Users/Shared/Restored";
  for (const auto& item : p.Items) {
    if (!stv::validBackupKey(item)) continue;
    std::string rel = item.substr(5);
    // A valid item never leads out of the folder it is restored into.
    std::string target = stv::cleanPath(stv::joinPath(dest, rel));
    if (target != dest && !target.starts_with(dest + "/")) std::abort();
    auto [path, err] = stv::keyToPath("darwin", rel);
    if (!err) (void)stv::remapDrive("darwin", path, {}, [] { return std::vector<stv::Volume>{}; });
  }
  return 0;
}
