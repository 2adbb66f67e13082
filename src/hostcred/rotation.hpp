// Internal steps of the rotation commands. Every one takes a normalized
// Config; primary is the decrypted plaintext of the primary credential.
#pragma once

#include <cstdint>
#include <span>

#include "hostcred/hostcred.hpp"

namespace tesk::hostcred {

// The primary credential holds a single key K and a recovery copy exists:
// complete a half-rotated state (the copy is a key set with fallback K).
Status resumeRotation(const Context& ctx, std::span<const std::uint8_t> primary, const Config& config);
// The recovery copy decrypts to exactly the primary's plaintext.
Status verifyRecoveryMatches(const Context& ctx, std::span<const std::uint8_t> primary, const Config& config);
// The primary credential holds a single key: check that it is the recovery
// copy's active key and verify the identities with it again.
Status verifyFinalizedRotation(const Context& ctx, std::span<const std::uint8_t> primary,
                               const activeKeyVerifier& verify, const Config& config);

}  // namespace tesk::hostcred
