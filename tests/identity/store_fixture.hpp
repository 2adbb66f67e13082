// A store on a temporary state directory, with a protector that holds an
// active key and a fallback key and counts its opens.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "identity/store.hpp"
#include "support/identity_records.hpp"
#include "support/temp_dir.hpp"

namespace tesk::identity {

using ByteVec = std::vector<std::uint8_t>;

inline const ByteVec kActive(32, 0x11);
inline const ByteVec kFallback(32, 0x22);
inline const ByteVec kForeign(32, 0x33);

// Passes every call on to a real protector; counts opens and can run a hook
// before each.
class CountingProtector final : public recordProtector {
 public:
  explicit CountingProtector(std::shared_ptr<recordProtector> inner) : inner_(std::move(inner)) {}
  Status Close() override { return inner_->Close(); }
  Result<secretstore::Opened> OpenWithRotation(const Context& ctx, secretstore::Bytes sealed,
                                               secretstore::Bytes ad) override {
    ++opens;
    if (beforeOpen) beforeOpen();
    return inner_->OpenWithRotation(ctx, sealed, ad);
  }
  Result<std::vector<std::uint8_t>> Seal(const Context& ctx, secretstore::Bytes plaintext,
                                         secretstore::Bytes ad) override {
    return inner_->Seal(ctx, plaintext, ad);
  }

  int opens = 0;
  std::function<void()> beforeOpen;

 private:
  std::shared_ptr<recordProtector> inner_;
};

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { open(true); }
  void TearDown() override {
    if (store) {
      EXPECT_TRUE(store->Close());
    }
  }

  // (Re)opens the store; withFallback gives the protector the fallback key.
  void open(bool withFallback) {
    if (store) {
      ASSERT_TRUE(store->Close());
    }
    auto p = withFallback ? secretstore::New(kActive, secretstore::Bytes(kFallback))
                          : secretstore::New(kActive, std::nullopt);
    ASSERT_TRUE(p);
    protector = std::make_shared<CountingProtector>(protectorOf(std::move(*p)));
    auto s = openWith(tmp.path(), std::chrono::system_clock::now, protector);
    ASSERT_TRUE(s) << s.error().message();
    store = std::move(*s);
  }

  std::string dir() const { return tmp.path() + "/identities"; }
  void write(std::string_view name, std::string_view content, mode_t mode = 0600) {
    testing::writeFile(dir(), name, content, mode);
  }
  static std::span<const std::uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
  }
  Result<DecodedRecord> decode(std::string_view id, std::string_view content) {
    return store->decodeRecord(Context::background(), id, bytes(content));
  }

  testing::TempDir tmp;
  std::shared_ptr<CountingProtector> protector;
  std::unique_ptr<Store> store;
};

}  // namespace tesk::identity
