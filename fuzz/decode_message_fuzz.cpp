// Request bodies as the server receives them: decoding, validation, and the
// round trip of whatever decodes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "netadmin/framing.hpp"
#include "netadmin/protocol.hpp"

using namespace tesk::netadmin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  request req;
  if (!decodeMessage(body, req)) return 0;
  (void)validateRequest(req);

  // What decoded encodes (unless it grew past the size limit) and decodes
  // back to the same record.
  auto encoded = encodeMessage(req);
  if (!encoded) {
    if (encoded.error().message().find("size") == std::string::npos) std::abort();
    return 0;
  }
  request back;
  if (!decodeMessage(*encoded, back) || !(back == req)) std::abort();
  return 0;
}
