// The overlay daemon's identity-key credential on this host.
//
// The credential is sealed by systemd-creds under the host key and holds
// either a single 32-byte key or a key set of an active and a fallback key.
// Provision creates it; Rotate, Finalize and Commit replace the key in
// crash-safe steps, keeping the old key available until Commit; Recover puts
// the recovery copy's key set back after an interruption or a finalization.
//
// Files change only through exclusive temporary names, hard links, renames
// and removals, each followed by a flush of the credential directory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/process.hpp"

namespace tesk::hostcred {

inline constexpr ErrorKind RotationPending{"hostcred: identity-key rotation is pending"};
inline constexpr ErrorKind RotationNotPending{"hostcred: identity-key rotation is not pending"};
inline constexpr ErrorKind RecoveryCopyAvailable{"hostcred: identity-key recovery copy is available"};
inline constexpr ErrorKind RecoveryCopyMissing{"hostcred: identity-key recovery copy is missing"};
inline constexpr ErrorKind RecoveryStateInvalid{"hostcred: identity-key recovery state is invalid"};

// Reads random bytes into a prefix of the buffer and returns how many it
// wrote; 0 means the source has run dry.
using ByteSource = std::function<Result<std::size_t>(std::span<std::uint8_t>)>;

// Runs a program with its arguments (argument 0 excluded), feeding input to
// its standard input (none: the null device) and handing its standard output
// to output (nullptr: discarded).
using CommandRunner =
    std::function<Status(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                         std::optional<std::span<const std::uint8_t>> input, OutputSink* output)>;

// The file operations that change the credential directory. Empty members are
// filled with the system's own.
struct fileOperations {
  // A second name for an existing file; fails with EEXIST when newPath exists.
  std::function<Status(const std::string& existing, const std::string& newPath)> Link;
  // Atomically moves oldPath to newPath, replacing whatever newPath named.
  std::function<Status(const std::string& oldPath, const std::string& newPath)> Rename;
  std::function<Status(const std::string& path)> Remove;
  // Flush a regular file or a directory to stable storage.
  std::function<Status(const std::string& path)> SyncFile;
  std::function<Status(const std::string& path)> SyncDirectory;
};

// Settings of every command. Empty fields take their defaults: the primary
// credential /etc/credstore.encrypted/teskd.identity-key, its recovery copy
// beside it with ".recovery" appended, getrandom(2), the trusted
// systemd-creds runner and the system's file operations.
struct Config {
  std::string CredentialPath;
  std::string RecoveryPath;
  ByteSource Random;
  CommandRunner Runner;
  fileOperations Files;
};

// Proves that every identity record opens with activeKey alone and is
// current. The key is wiped after the call; the verifier keeps no reference.
using activeKeyVerifier = std::function<Status(const Context& ctx, std::span<const std::uint8_t> activeKey)>;

// Creates a single-key credential when neither the primary credential nor a
// recovery copy exists; otherwise proves that the primary credential decrypts
// to a single key or a key set.
Status Provision(const Context& ctx, Config config);

// settled -> pending with a new active key (the old one as fallback);
// completes a half-rotated state; a pending state stays as it is.
Status Rotate(const Context& ctx, Config config);

// pending -> finalized once verify accepts the new key; a finalized state is
// verified again.
Status Finalize(const Context& ctx, const activeKeyVerifier& verify, Config config);

// finalized -> settled (the recovery copy and with it the old key removed)
// once verify accepts the key; a settled state is verified again.
Status Commit(const Context& ctx, const activeKeyVerifier& verify, Config config);

// Makes the primary credential a second name of a key-set recovery copy
// (back to pending).
Status Recover(const Context& ctx, Config config);

}  // namespace tesk::hostcred
