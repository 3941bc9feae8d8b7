// What the engine prints on standard output: a listing ("lsjson") or, after a first byte of 0, a
// stored size ("size --json").
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "agent/engine/engine.hpp"
#include "agent/engine/listing.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 0 && data[0] == 0) {
    (void)stv::readSizeAnswer(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
    return 0;
  }
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  (void)stv::readListing(in, "data/Users/");
  return 0;
}
