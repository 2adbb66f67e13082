/*
 * Builds identity record and envelope texts for tests and writes them to disk. validRecord fills a
 * current record with fixed values, recordJSON and envelopeJSON encode through the project's JSON
 * encoder, and envelopeFor seals a plaintext with sealedPayload and wraps the result in a current
 * envelope. Every encoding or sealing error goes through must and becomes a std::runtime_error, so
 * a helper either returns a finished value or throws.
 */
#include "support/identity_records.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "secretstore/protector.hpp"

namespace tesk::testing {

namespace {

// Unwraps a Result or throws a std::runtime_error whose text is the step name, a colon and the
// error's message; the value is moved out because r is a by-value copy.
template <class T>
T must(Result<T> r, const char* what) {
  if (!r) throw std::runtime_error(std::string(what) + ": " + r.error().message());
  return std::move(*r);
}

std::span<const std::uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

identity::persistedRecord validRecord(std::string_view id) {
  identity::persistedRecord r;
  r.Version = identity::recordVersion;
  r.ProfileID = std::string(id);
  r.MachinePrivateKey = "privkey:5f6d616368696e655f707269766174655f6b65795f666f725f74657374";
  r.NodePrivateKey = "privkey:6e6f64655f707269766174655f6b65795f666f725f746865207465737473";
  r.ControlPublicKey = "mkey:636f6e74726f6c5f7075626c69635f6b65795f666f725f746865207465";
  // The fingerprint is "sha256:" followed by 64 'a' characters, the length of a hexadecimal
  // SHA-256 digest.
  r.ControlKeyFingerprint = "sha256:" + std::string(64, 'a');
  r.IsRegistered = true;
  r.CreatedAt = *parseRFC3339("2024-05-01T10:00:00.123456789Z");
  r.UpdatedAt = *parseRFC3339("2024-06-01T08:30:00Z");
  return r;
}

std::string recordJSON(const identity::persistedRecord& r) { return must(json::encode(r), "encoding record"); }

std::string sealedPayload(std::string_view id, std::span<const std::uint8_t> key, std::string_view plaintext) {
  // Seal runs under a protector built from this one key, and the additional data is derived from
  // the profile ID. A payload sealed for one ID therefore carries that ID's additional data.
  auto protector = must(secretstore::New(key, std::nullopt), "building protector");
  const std::string ad = identity::recordAdditionalData(id);
  const auto sealed = must(protector->Seal(Context::background(), bytesOf(plaintext), bytesOf(ad)), "sealing");
  return base64::encodeUnpadded(sealed);
}

std::string envelopeJSON(const identity::persistedEnvelope& e) { return must(json::encode(e), "encoding envelope"); }

std::string envelopeFor(std::string_view id, std::span<const std::uint8_t> key, std::string_view plaintext) {
  identity::persistedEnvelope e;
  e.Format = std::string(identity::envelopeFormat);
  e.Version = identity::envelopeVersion;
  e.ProfileID = std::string(id);
  e.Algorithm = std::string(identity::envelopeAlgorithm);
  e.Payload = sealedPayload(id, key, plaintext);
  return envelopeJSON(e);
}

void writeFile(const std::string& dir, std::string_view name, std::string_view content, mode_t mode) {
  const std::string path = dir + "/" + std::string(name);
  // The file is created as 0600 and only then set to the requested mode. chmod ignores the umask,
  // so the final mode is exact.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("creating " + path);
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    // A zero or negative write closes the descriptor before throwing, so a failed write leaks no
    // descriptor.
    if (n <= 0) {
      ::close(fd);
      throw std::runtime_error("writing " + path);
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (::chmod(path.c_str(), mode) != 0) throw std::runtime_error("chmod " + path);
}

// 32 digits plus the terminating NUL need 33 bytes. The zero padding keeps every ID at 32 digits;
// for example, n = 255 gives thirty zeros followed by "ff".
std::string profileID(unsigned n) {
  char buf[33];
  std::snprintf(buf, sizeof buf, "%032x", n);
  return buf;
}

}  // namespace tesk::testing
