/*
 * Wraps nettle's AES-256 GCM context in a Cipher that is keyed, given its nonce and fed the
 * additional data on construction, and wiped on destruction. open and seal each build one, so the
 * expanded key exists only during the call.
 */
#include "secretstore/gcm.hpp"

#include <nettle/gcm.h>

#include <array>

#include "secretstore/protector.hpp"

namespace tesk::secretstore::gcm {

namespace {

// A GCM context that wipes its expanded key when it goes away.
class Cipher {
 public:
  Cipher(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
         std::span<const std::uint8_t> additionalData) {
    gcm_aes256_set_key(&ctx_, key.data());
    gcm_aes256_set_iv(&ctx_, nonce.size(), nonce.data());
    // GCM must hash the additional data before any encryption or decryption on the context, which
    // is why it happens here in the constructor.
    gcm_aes256_update(&ctx_, additionalData.size(), additionalData.data());
  }
  Cipher(const Cipher&) = delete;
  Cipher& operator=(const Cipher&) = delete;
  ~Cipher() { wipe(&ctx_, sizeof ctx_); }

  gcm_aes256_ctx* get() { return &ctx_; }

 private:
  gcm_aes256_ctx ctx_;
};

}  // namespace

bool open(std::span<const std::uint8_t> key, std::span<const std::uint8_t> sealed,
          std::span<const std::uint8_t> additionalData, SecretBytes& out) {
  out.clear();
  if (key.size() != keySize || sealed.size() < nonceSize + tagSize) return false;
  const auto nonce = sealed.first(nonceSize);
  // For example, a 28-byte record is a 12-byte nonce, an empty ciphertext and a 16-byte tag.
  const auto ciphertext = sealed.subspan(nonceSize, sealed.size() - nonceSize - tagSize);
  const auto tag = sealed.last(tagSize);

  Cipher cipher(key, nonce, additionalData);
  SecretBytes plaintext(ciphertext.size());
  // Decrypts before the tag is checked, into a buffer that reaches out only if the tag matches.
  gcm_aes256_decrypt(cipher.get(), ciphertext.size(), plaintext.data(), ciphertext.data());
  std::array<std::uint8_t, tagSize> computed;
  gcm_aes256_digest(cipher.get(), computed.size(), computed.data());
  const bool authentic = constantTimeEqual(computed, tag);
  wipe(computed);
  if (!authentic) return false;  // plaintext is wiped as it goes out of scope
  out = std::move(plaintext);
  return true;
}

std::vector<std::uint8_t> seal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                               std::span<const std::uint8_t> plaintext,
                               std::span<const std::uint8_t> additionalData) {
  // Output length is nonce plus plaintext plus 16. A 12-byte nonce and a 5-byte plaintext give 33
  // bytes, with the tag at offset 17.
  std::vector<std::uint8_t> sealed(nonce.size() + plaintext.size() + tagSize);
  std::ranges::copy(nonce, sealed.begin());
  Cipher cipher(key, nonce, additionalData);
  gcm_aes256_encrypt(cipher.get(), plaintext.size(), sealed.data() + nonce.size(), plaintext.data());
  gcm_aes256_digest(cipher.get(), tagSize, sealed.data() + nonce.size() + plaintext.size());
  return sealed;
}

}  // namespace tesk::secretstore::gcm
