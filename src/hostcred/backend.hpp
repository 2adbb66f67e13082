// Internals shared by the commands: settings, the credential-tool backend,
// the file rules and the crash-safe file procedures.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/secret_bytes.hpp"
#include "hostcred/hostcred.hpp"

namespace tesk::hostcred {

inline constexpr std::string_view defaultCredentialPath = "/etc/credstore.encrypted/teskd.identity-key";
inline constexpr std::string_view recoverySuffix = ".recovery";
inline constexpr std::string_view credentialTool = "/usr/bin/systemd-creds";
inline constexpr std::string_view credentialName = "teskd.identity-key";
// The largest valid plaintext, a key set.
inline constexpr std::int64_t maxPlaintextSize = 85;
inline constexpr std::int64_t maxCredentialFileSize = 65536;
inline constexpr std::size_t identityKeySize = 32;

// dir and name joined by one separator.
std::string joinPath(std::string_view dir, std::string_view name);

// Settings.
Result<Config> normalizeConfig(Config config);
Status validateConfig(const Config& config);
fileOperations normalizeFileOperations(fileOperations files);
// Fills out completely from source; a short source fails with "unexpected EOF".
Status readFull(const ByteSource& source, std::span<std::uint8_t> out);

// Backend.
Status prepareBackend(const Context& ctx, const Config& config);
Status prepareCredentialDirectory(const std::string& dir);
Status runCommand(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                  std::optional<std::span<const std::uint8_t>> input, OutputSink* output);
std::vector<std::string> decryptArgs(const std::string& path);
Result<SecretBytes> decryptCredential(const Context& ctx, const std::string& path, const Config& config);
Result<std::string> encryptTemporary(const Context& ctx, std::span<const std::uint8_t> plaintext, const Config& config);
Status verifyCredential(const Context& ctx, const std::string& path, std::span<const std::uint8_t> expected,
                        const Config& config);

// A byte sink with a hard cap; its bytes are wiped by Clear and on
// destruction. Storage is taken once, so no copy of the bytes is ever left
// behind by a reallocation.
class boundedBuffer final : public OutputSink {
 public:
  explicit boundedBuffer(std::int64_t maximum);
  ~boundedBuffer() override { Clear(); }
  boundedBuffer(const boundedBuffer&) = delete;
  boundedBuffer& operator=(const boundedBuffer&) = delete;

  // All bytes or none: fails with "hostcred: decrypted credential exceeds
  // size limit" when they would take the buffer past maximum.
  Result<std::size_t> Write(std::span<const std::uint8_t> bytes);
  std::span<const std::uint8_t> Bytes() const noexcept { return {buffer.data(), length}; }
  void Clear() noexcept;

  Status write(std::span<const std::uint8_t> data) override;

 private:
  SecretBytes buffer;
  std::size_t length = 0;
  std::int64_t maximum;
};

// File rules.
Result<struct stat> lstatPath(const std::string& path);
Status validateCredentialShape(const struct stat& st);
Status validateCredentialInfo(const struct stat& st);
// True when err is itself a does-not-exist report of a status query or a
// removal, not a deeper cause wrapped by some other step.
bool isAbsent(const Error& err);

// File procedures.
Status syncRegularFile(const std::string& path);
Status syncDirectory(const std::string& path);
Status replaceWithLinkedCopy(const std::string& source, const std::string& destination, const Config& config);
// The phrases that report the three steps of reserving a temporary name.
struct ReservationPhrases {
  std::string_view reserving;
  std::string_view closing;
  std::string_view releasing;
};
// Reserves dir/<prefix><digits>.tmp by creating it exclusively with mode
// 0600, closes it and removes it again through files, so that the name is
// known to have been free and the next writer creates the file itself.
Result<std::string> reserveName(const fileOperations& files, const std::string& dir, std::string_view prefix,
                                const ReservationPhrases& phrases);

// Owns a temporary name: removes it through the configured file operations on
// destruction (the result is ignored), unless it was handed over.
class TemporaryName {
 public:
  TemporaryName(const fileOperations& files, std::string path) : files_(&files), path_(std::move(path)) {}
  TemporaryName(const TemporaryName&) = delete;
  TemporaryName& operator=(const TemporaryName&) = delete;
  ~TemporaryName() {
    if (!path_.empty()) (void)files_->Remove(path_);
  }
  const std::string& path() const noexcept { return path_; }
  [[nodiscard]] std::string release() noexcept { return std::exchange(path_, std::string()); }

 private:
  const fileOperations* files_;
  std::string path_;
};

}  // namespace tesk::hostcred
