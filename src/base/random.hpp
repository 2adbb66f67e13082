// Sources of random bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "base/error.hpp"

namespace tesk {

// Fills the whole buffer with random bytes, or fails. An empty function is an
// absent source.
using RandomSource = std::function<Status(std::span<std::uint8_t>)>;

// The kernel's cryptographic random source (getrandom(2), blocking until the
// pool is initialized).
Status fillRandom(std::span<std::uint8_t> out);
RandomSource systemRandom();

}  // namespace tesk
