// The identity key, the credential plaintext that holds it, and the record
// protector that seals and opens records under it.
//
// A credential plaintext is either a single 32-byte key or an 85-byte key set:
//   0  19  "kavrinostel-keyset" and a zero byte
//   19  1  version 1
//   20  1  key count 2
//   21 32  active key
//   53 32  fallback key (differs from the active key)
//
// A sealed record is a 12-byte GCM nonce, the AES-256-GCM ciphertext and the
// 16-byte tag; the additional data is the caller's and is not stored.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/random.hpp"
#include "base/secret_bytes.hpp"

namespace tesk::secretstore {

inline constexpr ErrorKind KeyInvalid{"secretstore: key invalid"};
inline constexpr ErrorKind ProtectorClosed{"secretstore: protector closed"};
inline constexpr ErrorKind AuthenticationFailed{"secretstore: authentication failed"};

inline constexpr std::size_t keySize = 32;
inline constexpr std::size_t keySetSize = 85;
inline constexpr std::size_t nonceSize = 12;
inline constexpr std::size_t tagSize = 16;

using Bytes = std::span<const std::uint8_t>;

// The parts of a credential plaintext: views into the caller's buffer, so
// wiping that buffer wipes the parts too.
struct CredentialParts {
  Bytes active;
  std::optional<Bytes> fallback;  // absent for a single key
  bool hasFallback = false;
};

// Key equality in constant time: both keys are exactly 32 bytes and agree in
// every byte; keys of other lengths are unequal without being read.
bool keysEqual(Bytes a, Bytes b) noexcept;

Result<CredentialParts> credentialParts(Bytes credential);
// Whether the plaintext is a key set (true) or a single key (false).
Result<bool> CredentialHasFallback(Bytes credential);
// Whether the plaintext is a key set whose fallback key equals key. The
// active key is never compared.
Result<bool> CredentialFallbackMatches(Bytes credential, Bytes key);
// A new buffer with the active key.
Result<SecretBytes> CopyActiveKey(Bytes credential);
// A new 85-byte key-set plaintext.
Result<SecretBytes> EncodeKeySet(Bytes active, Bytes fallback);

// The result of opening a sealed record: the plaintext, owned by the caller,
// and whether only the fallback key opened it.
struct Opened {
  SecretBytes plaintext;
  bool rotated = false;
};

class Protector;

Result<std::unique_ptr<Protector>> New(Bytes active, std::optional<Bytes> fallback);
Result<std::unique_ptr<Protector>> NewFromCredential(Bytes credential);
Result<std::unique_ptr<Protector>> newWithRandom(Bytes active, std::optional<Bytes> fallback, RandomSource random);
Result<std::unique_ptr<Protector>> newFromCredentialWithRandom(Bytes credential, RandomSource random);

// Holds one or two keys: slot 0 the active key, slot 1 the fallback key. Opens
// try the active key first. Safe for use by several threads.
class Protector {
 public:
  Protector(const Protector&) = delete;
  Protector& operator=(const Protector&) = delete;
  // Wipes the keys.
  ~Protector();

  Result<Opened> OpenWithRotation(const Context& ctx, Bytes sealed, Bytes additionalData) const;
  // Seals under the active key with a fresh random nonce.
  Result<std::vector<std::uint8_t>> Seal(const Context& ctx, Bytes plaintext, Bytes additionalData) const;
  // OpenWithRotation without the rotated flag.
  Result<SecretBytes> Open(const Context& ctx, Bytes sealed, Bytes additionalData) const;
  // Wipes both key slots; the protector stays closed. Never fails.
  Status Close();

 private:
  Protector() = default;
  friend Result<std::unique_ptr<Protector>> newWithRandom(Bytes, std::optional<Bytes>, RandomSource);

  mutable std::shared_mutex mu;
  std::array<std::array<std::uint8_t, keySize>, 2> keys{};
  std::size_t keyCount = 0;
  RandomSource random;
  bool isClosed = false;
};

}  // namespace tesk::secretstore
