// Driver for bench/cred.sh: writes COUNT current identity records of typical
// size under STATE_DIR/identities, sealed under the active key of the
// credential plaintext read from standard input (a single key or a key set,
// as `systemd-creds decrypt` prints it).
//
//   systemd-creds --name=teskd.identity-key decrypt CRED - | cred_records_bench STATE_DIR COUNT
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "base/timestamp.hpp"
#include "identity/store.hpp"
#include "secretstore/protector.hpp"

namespace {

using namespace tesk;

// Views the characters of s as bytes without copying, as the sealer's plaintext and
// additional-data arguments need; the view is valid only while s lives.
std::span<const std::uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Builds one record file: the fixed record for id is encoded as JSON, sealed with additional data
// derived from id, and the sealed bytes go unpadded base64 into an envelope that is encoded as
// JSON again.
std::string recordFile(secretstore::Protector& sealer, const std::string& id) {
  identity::persistedRecord r;
  r.Version = identity::recordVersion;
  r.ProfileID = id;
  r.MachinePrivateKey = "privkey:" + std::string(64, '1');
  r.NodePrivateKey = "privkey:" + std::string(64, '2');
  r.ControlPublicKey = "mkey:" + std::string(64, '3');
  r.ControlKeyFingerprint = "sha256:" + std::string(64, 'a');
  r.IsRegistered = true;
  r.CreatedAt = *parseRFC3339("2024-05-01T10:00:00.123456789Z");
  r.UpdatedAt = *parseRFC3339("2024-06-01T08:30:00Z");
  const std::string plaintext = *json::encode(r);
  // The additional data comes from recordAdditionalData(id), with the same id that names the
  // record and its file.
  const auto sealed = sealer.Seal(Context::background(), bytesOf(plaintext), bytesOf(identity::recordAdditionalData(id)));
  identity::persistedEnvelope e;
  e.Format = std::string(identity::envelopeFormat);
  e.Version = identity::envelopeVersion;
  e.ProfileID = id;
  e.Algorithm = std::string(identity::envelopeAlgorithm);
  e.Payload = base64::encodeUnpadded(*sealed);
  return *json::encode(e);
}

// Reports on standard error and returns 1, so main can return its result directly as the exit
// status.
int die(const char* what) {
  std::fprintf(stderr, "cred_records_bench: %s\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return die("usage: cred_records_bench STATE_DIR COUNT < plaintext");
  std::vector<std::uint8_t> credential;
  std::uint8_t buf[256];
  // Reads standard input in 256-byte chunks until end of file or a read error, appending whatever
  // each read returned.
  for (ssize_t n; (n = ::read(0, buf, sizeof buf)) > 0;) credential.insert(credential.end(), buf, buf + n);
  // Picks the active key out of a single key or a key set; an empty result means the input is not
  // credential plaintext.
  auto active = secretstore::CopyActiveKey(credential);
  if (!active) return die("standard input is no credential plaintext");
  // Two protectors from the same key: this one seals the records here, the other is moved into the
  // store.
  auto sealer = secretstore::New(active->span(), std::nullopt);
  auto opener = secretstore::New(active->span(), std::nullopt);
  if (!sealer || !opener) return die("bad key");
  // The store is opened only to learn its record directory under STATE_DIR; it is closed at once
  // and the files are written directly.
  auto store = identity::Open(argv[1], std::move(*opener));
  if (!store) return die(store.error().message().c_str());
  const std::string dir = (*store)->directory();
  (void)(*store)->Close();
  // A COUNT that is not a number parses as 0, so no record is written.
  const unsigned count = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));
  for (unsigned i = 0; i < count; ++i) {
    char id[33];
    // The index as 32 zero-padded lower-case hexadecimal digits: i = 26 gives 30 zeros then "1a";
    // 33 bytes hold the digits and the terminator.
    std::snprintf(id, sizeof id, "%032x", i);
    const std::string content = recordFile(**sealer, id);
    const std::string path = dir + "/" + identity::recordFileName(id);
    // O_TRUNC replaces a file left by an earlier run for the same id.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // A short write counts as a failure; records written before it stay in place.
    if (fd < 0 || ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
      return die("writing a record");
    }
    ::close(fd);
  }
  return 0;
}
