// AES-256-GCM with a 12-byte nonce and a 16-byte tag, one call at a time: the
// expanded key lives only for the duration of a call.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/secret_bytes.hpp"

namespace tesk::secretstore::gcm {

// Opens nonce || ciphertext || tag. On success out holds the plaintext; on
// failure out is empty and nothing decrypted survives. sealed must be at least
// nonce plus tag long.
bool open(std::span<const std::uint8_t> key, std::span<const std::uint8_t> sealed,
          std::span<const std::uint8_t> additionalData, SecretBytes& out);

// nonce || ciphertext || tag of the plaintext.
std::vector<std::uint8_t> seal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                               std::span<const std::uint8_t> plaintext,
                               std::span<const std::uint8_t> additionalData);

}  // namespace tesk::secretstore::gcm
