// Writes identity record files for tests: current, rotated, legacy,
// plaintext-form and broken records.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "identity/record.hpp"

namespace tesk::testing {

// A valid current (version 2) record for the profile.
identity::persistedRecord validRecord(std::string_view profileID);

// The record JSON as the daemon writes it (empty optional members left out).
std::string recordJSON(const identity::persistedRecord& r);

// The unpadded base64 payload of plaintext sealed under key (Seal of a one-key
// protector) with the profile's additional data.
std::string sealedPayload(std::string_view profileID, std::span<const std::uint8_t> key, std::string_view plaintext);

// An envelope with the given fields, written as the daemon writes it.
std::string envelopeJSON(const identity::persistedEnvelope& e);

// A current envelope of the plaintext sealed under key.
std::string envelopeFor(std::string_view profileID, std::span<const std::uint8_t> key, std::string_view plaintext);

// Writes content to dir/name with the mode (exactly, whatever the umask).
void writeFile(const std::string& dir, std::string_view name, std::string_view content, mode_t mode = 0600);

// A profile ID made from a number: 32 lower-case hexadecimal digits.
std::string profileID(unsigned n);

}  // namespace tesk::testing
