// Owned secret bytes and constant-time comparison.
//
// SecretBytes holds key material, decrypted credentials or record plaintexts.
// It cannot be copied by accident, and its bytes are overwritten with zeros
// when it is wiped, reassigned or destroyed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace tesk {

// Overwrites the bytes with zeros in a way the compiler does not drop.
void wipe(std::span<std::uint8_t> bytes) noexcept;
void wipe(void* data, std::size_t size) noexcept;
// Overwrites the whole storage of the string (its capacity, not only its
// length) and leaves it empty.
void wipe(std::string& s) noexcept;

// True when both sequences have the same length and the same bytes. Sequences
// of different lengths are unequal without their bytes being read; equal
// lengths are compared over every byte, with no early exit.
bool constantTimeEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept;

class SecretBytes {
 public:
  SecretBytes() noexcept = default;
  // size zero bytes.
  explicit SecretBytes(std::size_t size);
  // A copy of the given bytes; the caller may wipe its own buffer at once.
  static SecretBytes copyOf(std::span<const std::uint8_t> bytes);

  SecretBytes(SecretBytes&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
  SecretBytes& operator=(SecretBytes&& o) noexcept {
    if (this != &o) {
      release();
      data_ = std::exchange(o.data_, nullptr);
      size_ = std::exchange(o.size_, 0);
    }
    return *this;
  }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { release(); }

  std::uint8_t* data() noexcept { return data_; }
  const std::uint8_t* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

  std::span<std::uint8_t> span() noexcept { return {data_, size_}; }
  std::span<const std::uint8_t> span() const noexcept { return {data_, size_}; }
  std::string_view view() const noexcept { return {reinterpret_cast<const char*>(data_), size_}; }

  // Keeps the first n bytes (n <= size); the bytes cut off are wiped.
  void truncate(std::size_t n) noexcept;
  // Wipes and frees the bytes; the object is then empty.
  void clear() noexcept { release(); }

 private:
  void release() noexcept;

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace tesk
