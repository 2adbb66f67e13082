/*
 * Builds a Protector from keys or a credential, and runs sealing and opening through gcm under a
 * shared lock; Close takes the lock exclusively to wipe the key slots. New and NewFromCredential
 * only add the system randomness source, and all validation happens in newWithRandom.
 */
#include "secretstore/protector.hpp"

#include <algorithm>
#include <mutex>

#include "secretstore/gcm.hpp"

namespace tesk::secretstore {

namespace {

Error additionalDataRequired() { return Error("secretstore: additional data is required"); }

}  // namespace

Result<std::unique_ptr<Protector>> New(Bytes active, std::optional<Bytes> fallback) {
  return newWithRandom(active, fallback, systemRandom());
}

Result<std::unique_ptr<Protector>> NewFromCredential(Bytes credential) {
  return newFromCredentialWithRandom(credential, systemRandom());
}

Result<std::unique_ptr<Protector>> newWithRandom(Bytes active, std::optional<Bytes> fallback, RandomSource random) {
  if (active.size() != keySize) return fail(KeyInvalid);
  if (fallback && (fallback->size() != keySize || keysEqual(active, *fallback))) return fail(KeyInvalid);
  if (!random) return fail(Error("secretstore: randomness source is required"));
  std::unique_ptr<Protector> p(new Protector());
  // Keys are copied into fixed slots, so the caller's buffers may be wiped after construction.
  std::ranges::copy(active, p->keys[0].begin());
  p->keyCount = 1;
  if (fallback) {
    std::ranges::copy(*fallback, p->keys[1].begin());
    p->keyCount = 2;
  }
  p->random = std::move(random);
  return p;
}

Result<std::unique_ptr<Protector>> newFromCredentialWithRandom(Bytes credential, RandomSource random) {
  const auto parts = TRY(credentialParts(credential));
  // Only a key set passes a fallback; a bare key yields a one-key protector.
  return newWithRandom(parts.active, parts.hasFallback ? parts.fallback : std::nullopt, std::move(random));
}

Protector::~Protector() {
  for (auto& slot : keys) wipe(slot);
}

Result<Opened> Protector::OpenWithRotation(const Context& ctx, Bytes sealed, Bytes additionalData) const {
  if (auto err = ctx.err()) return fail(errorf("opening secret record: %w", *err));
  if (additionalData.empty()) return fail(additionalDataRequired());
  std::shared_lock lock(mu);
  if (isClosed) return fail(ProtectorClosed);
  // Slot 0 is tried first. rotated is set only when slot 1 opened the record, which tells the
  // caller it was sealed under the fallback key.
  for (std::size_t i = 0; i < keyCount; ++i) {
    if (sealed.size() < nonceSize + tagSize) return fail(AuthenticationFailed);
    // Each attempt gets a fresh Opened, and gcm::open leaves its plaintext empty on failure.
    Opened opened;
    if (gcm::open(keys[i], sealed, additionalData, opened.plaintext)) {
      opened.rotated = i != 0;
      return opened;
    }
  }
  return fail(AuthenticationFailed);
}

Result<std::vector<std::uint8_t>> Protector::Seal(const Context& ctx, Bytes plaintext, Bytes additionalData) const {
  if (auto err = ctx.err()) return fail(errorf("sealing secret record: %w", *err));
  if (additionalData.empty()) return fail(additionalDataRequired());
  std::shared_lock lock(mu);
  if (isClosed) return fail(ProtectorClosed);
  std::array<std::uint8_t, nonceSize> nonce{};
  // If the randomness source fails, the seal ends here, so no record is produced with the
  // zero-filled nonce.
  TRY_WRAP(random(nonce), "generating secret-record nonce");
  return gcm::seal(keys[0], nonce, plaintext, additionalData);
}

Result<SecretBytes> Protector::Open(const Context& ctx, Bytes sealed, Bytes additionalData) const {
  auto opened = TRY(OpenWithRotation(ctx, sealed, additionalData));
  return std::move(opened.plaintext);
}

Status Protector::Close() {
  // The exclusive lock waits for any open or seal in progress; calling Close again changes
  // nothing.
  std::unique_lock lock(mu);
  if (!isClosed) {
    for (auto& slot : keys) wipe(slot);
    keyCount = 0;
    isClosed = true;
  }
  return {};
}

}  // namespace tesk::secretstore
