#include "base/secret_bytes.hpp"

#include <string.h>

#include <new>

namespace tesk {

void wipe(void* data, std::size_t size) noexcept {
  if (data != nullptr && size != 0) explicit_bzero(data, size);
}

void wipe(std::span<std::uint8_t> bytes) noexcept { wipe(bytes.data(), bytes.size()); }

void wipe(std::string& s) noexcept {
  // Growing to the capacity never reallocates, so this reaches every byte the
  // string owns, including bytes left over from longer contents.
  s.resize(s.capacity());
  wipe(s.data(), s.size());
  s.clear();
}

bool constantTimeEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
  if (a.size() != b.size()) return false;
  // Accumulated through a volatile so the loop is neither cut short nor
  // turned into an early-exit comparison.
  volatile std::uint8_t diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff = static_cast<std::uint8_t>(diff | (a[i] ^ b[i]));
  return diff == 0;
}

SecretBytes::SecretBytes(std::size_t size) {
  if (size == 0) return;
  data_ = new std::uint8_t[size]();
  size_ = size;
}

SecretBytes SecretBytes::copyOf(std::span<const std::uint8_t> bytes) {
  SecretBytes s(bytes.size());
  if (!bytes.empty()) memcpy(s.data_, bytes.data(), bytes.size());
  return s;
}

void SecretBytes::truncate(std::size_t n) noexcept {
  if (n >= size_) return;
  wipe(data_ + n, size_ - n);
  size_ = n;
}

void SecretBytes::release() noexcept {
  if (data_ != nullptr) {
    // The whole allocation, including any tail cut off by truncate, was
    // already wiped there; wiping the rest here covers the live bytes.
    wipe(data_, size_);
    delete[] data_;
  }
  data_ = nullptr;
  size_ = 0;
}

}  // namespace tesk
