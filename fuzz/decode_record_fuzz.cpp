// Record files as the identity store reads them, decoded with a fixed active
// and fallback key. The first byte chooses what the rest is:
//   even: the file bytes themselves;
//   odd:  a record JSON, sealed under the active key into a current envelope
//         first, so that the sealed-plaintext decoding is reached too.
// Whatever decodes must be bound to the profile and meet every record rule;
// every failure must be one of the decoder's own kinds.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.hpp"
#include "identity/store.hpp"

using namespace tesk;

namespace {

constexpr std::string_view kID = "0123456789abcdef0123456789abcdef";
const std::vector<std::uint8_t> kActive(32, 0x41);
const std::vector<std::uint8_t> kFallback(32, 0x42);

std::string stateDir;
std::unique_ptr<identity::Store> store;
std::unique_ptr<secretstore::Protector> sealer;

void removeStateDir() {
  std::error_code ec;
  std::filesystem::remove_all(stateDir, ec);
}

std::span<const std::uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string envelopeOf(std::string_view plaintext) {
  const std::string ad = identity::recordAdditionalData(kID);
  auto sealed = sealer->Seal(Context::background(), bytesOf(plaintext), bytesOf(ad));
  if (!sealed) std::abort();
  return std::string("{\"format\":\"kavrinostel.identity\",\"version\":1,\"profile_id\":\"") + std::string(kID) +
         "\",\"algorithm\":\"aes-256-gcm\",\"payload\":\"" + base64::encodeUnpadded(*sealed) + "\"}";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string pattern = (std::filesystem::temp_directory_path() / "tesk-fuzz-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  stateDir = pattern;
  std::atexit(removeStateDir);
  auto protector = secretstore::New(kActive, secretstore::Bytes(kFallback));
  auto single = secretstore::New(kActive, std::nullopt);
  if (!protector || !single) std::abort();
  auto s = identity::Open(stateDir, std::move(*protector));
  if (!s) std::abort();
  store = std::move(*s);
  sealer = std::move(*single);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string file = (data[0] & 1) ? envelopeOf(rest) : std::string(rest);

  auto decoded = store->decodeRecord(Context::background(), kID, bytesOf(file));
  if (decoded) {
    if (decoded->record.ProfileID != kID || !identity::validateRecord(decoded->record)) std::abort();
    return 0;
  }
  const Error& err = decoded.error();
  if (!err.is(identity::Corrupt) && !err.is(identity::Unsupported)) std::abort();
  return 0;
}
