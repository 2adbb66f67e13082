// Control data walked as parseDescriptors walks it. The walk itself is
// fuzzed: parseDescriptors would close the arbitrary numbers it finds.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "netadmin/descriptors.hpp"

using namespace tesk::netadmin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto scanned = scanDescriptors(std::span<const unsigned char>(data, size));
  // Each number comes from four bytes of the data.
  if (scanned.Fds.size() > size / sizeof(int32_t)) std::abort();
  return 0;
}
