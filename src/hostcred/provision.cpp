// Provisioning: the first credential of a host, or proof that the existing
// one is sound.
#include "hostcred/provision.hpp"

#include <cerrno>

#include "base/path.hpp"
#include "hostcred/backend.hpp"
#include "secretstore/protector.hpp"

namespace tesk::hostcred {

Status verifyExisting(const Context& ctx, const Config& config) {
  boundedBuffer out(maxPlaintextSize);
  TRY_WRAP(config.Runner(ctx, std::string(credentialTool), decryptArgs(config.CredentialPath), std::nullopt, &out),
           "verifying encrypted identity credential");
  // The plaintext must parse as a credential. The resulting protector is closed at once, and its
  // close result is ignored.
  auto protector = secretstore::NewFromCredential(out.Bytes());
  if (!protector) return fail(Error("hostcred: encrypted identity credential has an invalid format"));
  (void)(*protector)->Close();
  return {};
}

Status createCredential(const Context& ctx, const Config& config) {
  // A fresh single 32-byte key. A short random source fails the run before anything is written.
  SecretBytes key(identityKeySize);
  TRY_WRAP(readFull(config.Random, key.span()), "reading identity-key randomness");
  TemporaryName temporary(config.Files, TRY(encryptTemporary(ctx, key.span(), config)));
  // link refuses an existing name, so a credential already in place is never replaced.
  if (auto linked = config.Files.Link(temporary.path(), config.CredentialPath); !linked) {
    // Another run installed its credential first: accept it if it is sound.
    if (linked.error().hasErrno(EEXIST)) return verifyExisting(ctx, config);
    return fail(errorf("installing encrypted identity credential: %w", std::move(linked).error()));
  }
  // The file lives on under the primary name, and only the temporary name goes.
  TRY_WRAP(config.Files.Remove(temporary.path()), "removing linked credential temporary file");
  return config.Files.SyncDirectory(dirPath(config.CredentialPath));
}

Status Provision(const Context& ctx, Config config) {
  // A finished context stops the run before any file is touched.
  if (auto ended = ctx.err()) return fail(errorf("provisioning host credential: %w", *ended));
  const Config cfg = TRY(normalizeConfig(std::move(config)));
  TRY(prepareBackend(ctx, cfg));
  auto primary = lstatPath(cfg.CredentialPath);
  if (primary) {
    // An existing primary must have the right type, size and private mode before it is decrypted.
    TRY(validateCredentialInfo(*primary));
    return verifyExisting(ctx, cfg);
  }
  // Only a plain does-not-exist report leads on to creation. Other lstat errors stop the run.
  if (!isAbsent(primary.error())) {
    return fail(errorf("inspecting encrypted identity credential: %w", std::move(primary).error()));
  }
  auto recovery = lstatPath(cfg.RecoveryPath);
  // A recovery copy without a primary signals an interrupted replacement, so no new key is made.
  if (recovery) return fail(RecoveryCopyAvailable);
  if (!isAbsent(recovery.error())) {
    return fail(errorf("inspecting identity credential recovery copy: %w", std::move(recovery).error()));
  }
  return createCredential(ctx, cfg);
}

}  // namespace tesk::hostcred
