// VerifyAllCurrent over a full store of 4096 current records of typical size,
// beside the bare cost of listing the directory and reading the same files,
// and the decoding of one record in memory.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "identity/store.hpp"

namespace {

using namespace tesk;

// Size of the fixture store, and the items counted per iteration by the benchmarks that touch
// every file.
constexpr unsigned kRecords = 4096;
// The one key behind every protector here, so records sealed in the fixture decode in every
// benchmark.
const std::vector<std::uint8_t> kKey(32, 0x5a);

std::span<const std::uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A current record file of typical size (about 900 bytes): an envelope of a
// version-2 record with 72-character key texts.
std::string currentRecordFile(secretstore::Protector& sealer, const std::string& id) {
  identity::persistedRecord r;
  r.Version = identity::recordVersion;
  r.ProfileID = id;
  r.MachinePrivateKey = "privkey:" + std::string(64, '1');
  r.NodePrivateKey = "privkey:" + std::string(64, '2');
  r.ControlPublicKey = "mkey:" + std::string(64, '3');
  r.ControlKeyFingerprint = "sha256:" + std::string(64, 'a');
  r.IsRegistered = true;
  r.CreatedAt = *parseRFC3339("2024-05-01T10:00:00.123456789Z");
  r.UpdatedAt = *parseRFC3339("2024-06-01T08:30:00Z");
  const std::string plaintext = *json::encode(r);
  // The additional data is derived from id, so each sealed payload is tied to the profile whose
  // file name comes from the same id.
  const std::string ad = identity::recordAdditionalData(id);
  const auto sealed = sealer.Seal(Context::background(), bytesOf(plaintext), bytesOf(ad));
  identity::persistedEnvelope e;
  e.Format = std::string(identity::envelopeFormat);
  e.Version = identity::envelopeVersion;
  e.ProfileID = id;
  e.Algorithm = std::string(identity::envelopeAlgorithm);
  e.Payload = base64::encodeUnpadded(*sealed);
  return *json::encode(e);
}

// Creates or truncates the file with mode 0600; a failed open or a short write aborts the whole
// run.
void writeFile(const std::string& path, const std::string& content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) std::abort();
  ::close(fd);
}

// One state directory for the whole run, removed at exit.
struct Fixture {
  // The temporary state directory given to identity::Open.
  std::string state;
  // The record directory the store reports under state, where the fixture writes its files.
  std::string dir;

  Fixture() {
    // mkdtemp rewrites the trailing XXXXXX in place, which is why the string's own buffer is
    // passed to it.
    state = (std::filesystem::temp_directory_path() / "tesk-bench-XXXXXX").string();
    if (::mkdtemp(state.data()) == nullptr) std::abort();
    auto sealer = secretstore::New(kKey, std::nullopt);
    // The store is opened only to create its directory and learn its path; the sealer above keeps
    // the other protector.
    auto s = identity::Open(state, std::move(*secretstore::New(kKey, std::nullopt)));
    if (!sealer || !s) std::abort();
    dir = (*s)->directory();
    (void)(*s)->Close();
    // Ids 0 to 4095, each written as 32 hexadecimal digits, as in the record driver.
    for (unsigned i = 0; i < kRecords; ++i) {
      char id[33];
      std::snprintf(id, sizeof id, "%032x", i);
      writeFile(dir + "/" + identity::recordFileName(id), currentRecordFile(**sealer, id));
    }
  }
  // The error_code overload keeps a failed removal from throwing at exit.
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(state, ec);
  }
};

// Built on first use, before the timing loop of whichever benchmark runs first, and destroyed at
// program exit.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// Each benchmark run opens its own store on the shared state directory; every iteration verifies
// all 4096 records, and the first failure ends the loop.
void BM_VerifyAllCurrent(benchmark::State& state) {
  auto& f = fixture();
  auto p = secretstore::New(kKey, std::nullopt);
  auto store = identity::Open(f.state, std::move(*p));
  if (!store) {
    state.SkipWithError(store.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    auto st = (*store)->VerifyAllCurrent(Context::background());
    if (!st) {
      state.SkipWithError(st.error().message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kRecords);
  (void)(*store)->Close();
}

// Lists the directory and reads every record file, nothing more.
void BM_ReadOnly(benchmark::State& state) {
  auto& f = fixture();
  // This descriptor is kept for the whole run. Each iteration lists the directory through a
  // duplicate, so that closedir leaves dirFd open.
  const int dirFd = ::open(f.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // One read takes a whole record of about 900 bytes; the loop keeps reading until it returns 0.
  std::array<char, 65537> buf;
  std::size_t bytes = 0;
  for (auto _ : state) {
    ::lseek(dirFd, 0, SEEK_SET);
    DIR* d = ::fdopendir(::dup(dirFd));
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      // Opened relative to the directory descriptor; O_NOFOLLOW refuses symbolic links.
      const int fd = ::openat(dirFd, e->d_name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      ssize_t n;
      while ((n = ::read(fd, buf.data(), buf.size())) > 0) bytes += static_cast<std::size_t>(n);
      ::close(fd);
    }
    ::closedir(d);
  }
  // Keeps the byte total live, so that the reads cannot be optimised away.
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kRecords);
  ::close(dirFd);
}

// The decoding of one record already in memory: the part of the work that is
// not file access.
void BM_DecodeRecord(benchmark::State& state) {
  auto& f = fixture();
  auto sealer = secretstore::New(kKey, std::nullopt);
  auto store = identity::Open(f.state, std::move(*secretstore::New(kKey, std::nullopt)));
  if (!sealer || !store) std::abort();
  char id[33];
  std::snprintf(id, sizeof id, "%032x", 7u);
  // Record 7 is rebuilt in memory with the same key rather than read from disk, so no file access
  // is timed.
  const std::string file = currentRecordFile(**sealer, id);
  for (auto _ : state) {
    auto decoded = (*store)->decodeRecord(Context::background(), id, bytesOf(file));
    // A current record must decode without needing migration; anything else aborts.
    if (!decoded || decoded->needsMigration) std::abort();
    benchmark::DoNotOptimize(decoded);
  }
  // Reports the size of the decoded file next to the time.
  state.counters["file_bytes"] = static_cast<double>(file.size());
  (void)(*store)->Close();
}

// Registered in this order: the bare file access first, then one decode, then the full
// verification.
BENCHMARK(BM_ReadOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeRecord)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VerifyAllCurrent)->Unit(benchmark::kMillisecond);

}  // namespace
