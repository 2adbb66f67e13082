// The identity store: the directory "identities" under the overlay daemon's
// state directory, with one record file "<profile id>.json" per profile.
//
// The store only reads records. Opening it creates the directory when it is
// missing and restricts it to mode 0700; every record access then goes through
// a directory handle that cannot leave the directory. VerifyAllCurrent proves
// that every record opens with the active identity key and is in the current
// form.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/confined_dir.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/secret_bytes.hpp"
#include "identity/record.hpp"
#include "secretstore/protector.hpp"

namespace tesk::identity {

// The default state directory of the overlay daemon.
inline constexpr std::string_view defaultStateDirectory = "/var/lib/teskd";
inline constexpr std::size_t maxDirectoryEntries = 4096;

// How the store uses the identity key. secretstore::Protector provides it
// (see protectorOf).
class recordProtector {
 public:
  virtual ~recordProtector() = default;
  virtual Status Close() = 0;
  virtual Result<secretstore::Opened> OpenWithRotation(const Context& ctx, secretstore::Bytes sealed,
                                                       secretstore::Bytes additionalData) = 0;
  virtual Result<std::vector<std::uint8_t>> Seal(const Context& ctx, secretstore::Bytes plaintext,
                                                 secretstore::Bytes additionalData) = 0;
};

// The record protector backed by a secretstore protector (nullptr for none).
std::shared_ptr<recordProtector> protectorOf(std::shared_ptr<secretstore::Protector> p);

// Gives the current time.
using ClockFunc = std::function<std::chrono::system_clock::time_point()>;

// A decoded record and whether it needs migration (plaintext form, legacy
// version, or sealed under the fallback key).
struct DecodedRecord {
  Record record;
  bool needsMigration = false;
};

class Store;

// Opens the store under the state directory with the system clock. On
// success the store owns the protector and closes it in Close; on failure the
// caller still does.
Result<std::unique_ptr<Store>> Open(std::string_view stateDirectory, std::shared_ptr<secretstore::Protector> protector);
Result<std::unique_ptr<Store>> openWith(std::string_view stateDirectory, ClockFunc clock,
                                        std::shared_ptr<recordProtector> protector);

class Store {
 public:
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  // Fails on the first record that does not load or needs migration.
  Status VerifyAllCurrent(const Context& ctx);
  // Closes the directory handle and then the protector. Harmless when repeated.
  Status Close();

  // The path of the identities directory.
  const std::string& directory() const noexcept { return dir; }

  // Package internals, exposed for the package's tests and tools.
  Result<std::vector<std::string>> profileIDsLocked();
  Result<DecodedRecord> loadLocked(const Context& ctx, std::string_view profileID);
  Result<DecodedRecord> decodeRecord(const Context& ctx, std::string_view profileID, std::span<const std::uint8_t> data);

 private:
  Store(std::string dir, ConfinedDir root, std::shared_ptr<recordProtector> protector, ClockFunc clock);
  friend Result<std::unique_ptr<Store>> openWith(std::string_view, ClockFunc, std::shared_ptr<recordProtector>);

  std::mutex mu;
  std::string dir;
  ConfinedDir root;
  std::shared_ptr<recordProtector> protector;
  ClockFunc clock;
};

// The record JSON of the plaintext form or of an opened envelope.
Result<DecodedRecord> decodePlaintextRecord(std::string_view data, std::string_view profileID);
// Strict decoding of exactly one JSON value into the target.
Status decodeStrict(std::string_view data, persistedRecord& target);
Status decodeStrict(std::string_view data, persistedEnvelope& target);
// Given what follows the first value: success when that is only white space.
Status ensureJSONEOF(std::string_view rest);
// Reads the whole descriptor, at most limit bytes; more is Corrupt. The bytes
// are wiped when the result goes away. sizeHint, when known, is the expected
// size (the limit holds whatever it says).
Result<SecretBytes> readBounded(int fd, std::size_t limit, std::size_t sizeHint = 0);

}  // namespace tesk::identity
