// Rotation, finalization, commit and recovery.
//
// The state lives only in the two credential files:
//   settled       primary single(K)   no recovery copy
//   pending       primary set(N, K)   recovery set(N, K) (as a rule the same file)
//   finalized     primary single(N)   recovery set(N, K)
//   half-rotated  primary single(K)   recovery set(N, K)
//   primary lost  no primary          recovery set(N, K)
// Each command moves the files one state on, or leaves them as they were.
#include "hostcred/rotation.hpp"

#include <cerrno>

#include "base/path.hpp"
#include "hostcred/backend.hpp"
#include "secretstore/protector.hpp"

namespace tesk::hostcred {

namespace {

// The opening shared by the four commands: the context test, the verifier
// test (Finalize and Commit), the settings and the backend.
Result<Config> openCommand(const Context& ctx, std::string_view phrase, const activeKeyVerifier* verify,
                           Config config) {
  // A context that has already ended stops the command before any setting is read or file touched,
  // and its error is wrapped under the command's phrase.
  if (auto ended = ctx.err()) return fail(errorf(std::string(phrase) + ": %w", *ended));
  if (verify != nullptr && !*verify) return fail(Error("hostcred: active-key verifier is required"));
  Config cfg = TRY(normalizeConfig(std::move(config)));
  TRY(prepareBackend(ctx, cfg));
  return cfg;
}

// A plaintext whose fallback test reports an error counts as a single key, so callers apply the
// single-key rules to it.
bool isKeySet(std::span<const std::uint8_t> plaintext) {
  auto hasFallback = secretstore::CredentialHasFallback(plaintext);
  return hasFallback && *hasFallback;
}

// The recovery copy's plaintext, or nullopt when the copy does not exist.
Result<std::optional<SecretBytes>> readRecovery(const Context& ctx, const Config& config) {
  auto recovery = decryptCredential(ctx, config.RecoveryPath, config);
  if (recovery) return std::optional<SecretBytes>(std::move(*recovery));
  // Only an absent file becomes nullopt; a copy that exists but does not decrypt stays an error.
  if (isAbsent(recovery.error())) return std::optional<SecretBytes>();
  return fail(errorf("validating identity-key recovery copy: %w", std::move(recovery).error()));
}

// The active key of a key-set recovery copy, which must equal the primary's
// single key.
Status requireRecoveryActiveKey(std::span<const std::uint8_t> recovery, std::span<const std::uint8_t> key) {
  if (!isKeySet(recovery)) return fail(RecoveryStateInvalid);
  auto active = secretstore::CopyActiveKey(recovery);
  if (!active) return fail(RecoveryStateInvalid);
  // Compared in constant time. In half-rotated state the copy's active key is N while the primary
  // holds K, so that state fails here.
  if (!constantTimeEqual(active->span(), key)) return fail(RecoveryStateInvalid);
  return {};
}

Status verifyIdentities(const Context& ctx, const activeKeyVerifier& verify, std::span<const std::uint8_t> key) {
  TRY_WRAP(verify(ctx, key), "verifying identities with active key");
  return {};
}

Status syncCredentialDirectory(const Config& config) {
  return config.Files.SyncDirectory(dirPath(config.CredentialPath));
}

}  // namespace

Status resumeRotation(const Context& ctx, std::span<const std::uint8_t> primary, const Config& config) {
  const SecretBytes recovery =
      TRY_WRAP(decryptCredential(ctx, config.RecoveryPath, config), "validating identity-key recovery copy");
  // In half-rotated state the copy's fallback must be the primary's K before the recovery file is
  // put in the primary's place, which reaches the pending state.
  auto matches = secretstore::CredentialFallbackMatches(recovery.span(), primary);
  if (!matches || !*matches) return fail(RecoveryStateInvalid);
  return replaceWithLinkedCopy(config.RecoveryPath, config.CredentialPath, config);
}

Status verifyRecoveryMatches(const Context& ctx, std::span<const std::uint8_t> primary, const Config& config) {
  const auto recovery = TRY(readRecovery(ctx, config));
  if (!recovery) return fail(RecoveryCopyMissing);
  if (!constantTimeEqual(recovery->span(), primary)) return fail(RecoveryStateInvalid);
  return {};
}

// Covers a repeated Finalize. No copy means settled state, and a copy whose active key differs
// from the primary is refused. Otherwise the verifier runs again and the directory is synced.
Status verifyFinalizedRotation(const Context& ctx, std::span<const std::uint8_t> primary,
                               const activeKeyVerifier& verify, const Config& config) {
  const auto recovery = TRY(readRecovery(ctx, config));
  if (!recovery) return fail(RotationNotPending);
  TRY(requireRecoveryActiveKey(recovery->span(), primary));
  TRY(verifyIdentities(ctx, verify, primary));
  return syncCredentialDirectory(config);
}

Status Rotate(const Context& ctx, Config config) {
  const Config cfg = TRY(openCommand(ctx, "rotating host credential", nullptr, std::move(config)));
  const SecretBytes primary = TRY(decryptCredential(ctx, cfg.CredentialPath, cfg));
  // Already pending: a repeated Rotate only checks the pair and syncs, drawing no further key.
  if (isKeySet(primary.span())) {
    TRY(verifyRecoveryMatches(ctx, primary.span(), cfg));
    return syncCredentialDirectory(cfg);
  }
  // A single-key primary beside an existing recovery name is half-rotated, so the earlier rotation
  // is finished instead of a new one started.
  if (auto recovery = lstatPath(cfg.RecoveryPath); recovery) {
    return resumeRotation(ctx, primary.span(), cfg);
  } else if (!isAbsent(recovery.error())) {
    return fail(errorf("inspecting identity-key recovery copy: %w", std::move(recovery).error()));
  }

  // Settled state: a fresh N is drawn and encoded as set(N, K), with the current key K as
  // fallback.
  SecretBytes newKey(identityKeySize);
  TRY_WRAP(readFull(cfg.Random, newKey.span()), "reading identity-key rotation randomness");
  const SecretBytes keySet =
      TRY_WRAP(secretstore::EncodeKeySet(newKey.span(), primary.span()), "building identity-key rotation credential");
  TemporaryName temporary(cfg.Files, TRY(encryptTemporary(ctx, keySet.span(), cfg)));
  // The recovery copy comes first and never replaces an existing name.
  if (auto linked = cfg.Files.Link(temporary.path(), cfg.RecoveryPath); !linked) {
    // The name was absent at the lstat above, so EEXIST means it appeared meanwhile, and that
    // state is refused rather than overwritten.
    if (linked.error().hasErrno(EEXIST)) return fail(RecoveryStateInvalid);
    return fail(errorf("installing identity-key recovery copy: %w", std::move(linked).error()));
  }
  // The recovery link is made durable before the primary changes, so a crash between the two steps
  // leaves half-rotated state, which the next Rotate completes.
  TRY(syncCredentialDirectory(cfg));
  // The temporary file is already linked at the recovery path, so after this rename both names
  // refer to the one key-set file.
  TRY_WRAP(cfg.Files.Rename(temporary.path(), cfg.CredentialPath), "activating identity-key rotation credential");
  return syncCredentialDirectory(cfg);
}

Status Finalize(const Context& ctx, const activeKeyVerifier& verify, Config config) {
  const Config cfg = TRY(openCommand(ctx, "finalizing host credential rotation", &verify, std::move(config)));
  const SecretBytes primary = TRY(decryptCredential(ctx, cfg.CredentialPath, cfg));
  // A single-key primary is either finalized already, or settled or half-rotated, which
  // verifyFinalizedRotation rejects.
  if (!isKeySet(primary.span())) return verifyFinalizedRotation(ctx, primary.span(), verify, cfg);
  TRY(verifyRecoveryMatches(ctx, primary.span(), cfg));
  auto active = secretstore::CopyActiveKey(primary.span());
  if (!active) return fail(RecoveryStateInvalid);
  TRY(verifyIdentities(ctx, verify, active->span()));
  TemporaryName temporary(cfg.Files, TRY(encryptTemporary(ctx, active->span(), cfg)));
  // The rename replaces only the primary name, so the recovery copy keeps set(N, K), giving the
  // finalized state.
  TRY_WRAP(cfg.Files.Rename(temporary.path(), cfg.CredentialPath), "finalizing identity-key credential");
  return syncCredentialDirectory(cfg);
}

Status Commit(const Context& ctx, const activeKeyVerifier& verify, Config config) {
  const Config cfg = TRY(openCommand(ctx, "committing host credential rotation", &verify, std::move(config)));
  const SecretBytes primary = TRY(decryptCredential(ctx, cfg.CredentialPath, cfg));
  if (isKeySet(primary.span())) return fail(RotationPending);
  const auto recovery = TRY(readRecovery(ctx, cfg));
  // Settled state, for instance after an earlier Commit removed the copy: only the verifier runs,
  // so Commit can be repeated.
  if (!recovery) {
    TRY(verifyIdentities(ctx, verify, primary.span()));
    return syncCredentialDirectory(cfg);
  }
  TRY(requireRecoveryActiveKey(recovery->span(), primary.span()));
  TRY(verifyIdentities(ctx, verify, primary.span()));
  // Removing the copy drops the fallback K for good; a copy that vanished after it was read is
  // reported as missing.
  if (auto removed = cfg.Files.Remove(cfg.RecoveryPath); !removed) {
    if (isAbsent(removed.error())) return fail(RecoveryCopyMissing);
    return fail(errorf("removing identity-key recovery copy: %w", std::move(removed).error()));
  }
  return syncCredentialDirectory(cfg);
}

Status Recover(const Context& ctx, Config config) {
  const Config cfg = TRY(openCommand(ctx, "recovering host credential", nullptr, std::move(config)));
  {
    // Any state whose recovery copy is a key set can be recovered: pending, finalized,
    // half-rotated or primary lost.
    auto recovery = TRY(readRecovery(ctx, cfg));
    if (!recovery) return fail(RecoveryCopyMissing);
    if (!isKeySet(recovery->span())) return fail(RecoveryStateInvalid);
  }  // the plaintext is wiped here; its keys are not needed further
  if (auto primary = lstatPath(cfg.CredentialPath); primary) {
    // lstat does not follow links, so a symlink or a directory at the primary name is refused
    // rather than replaced.
    if (!S_ISREG(primary->st_mode)) return fail(RecoveryStateInvalid);
  } else if (!isAbsent(primary.error())) {
    return fail(errorf("inspecting primary identity credential: %w", std::move(primary).error()));
  }
  // The recovery file takes the primary's place, which returns the files to the pending state with
  // set(N, K).
  return replaceWithLinkedCopy(cfg.RecoveryPath, cfg.CredentialPath, cfg);
}

}  // namespace tesk::hostcred
