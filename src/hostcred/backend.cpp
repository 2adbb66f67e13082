// The credential-tool backend: the credential directory, the trusted
// systemd-creds runner and the sealing and unsealing of plaintexts.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "base/path.hpp"
#include "hostcred/backend.hpp"
#include "secretstore/protector.hpp"

namespace tesk::hostcred {

namespace {

const std::string& tool() {
  // A single string is built on first use and shared by every caller.
  static const std::string path(credentialTool);
  return path;
}

std::string nameArg() { return "--name=" + std::string(credentialName); }

// Creates path and its missing parents with mode; an existing directory (or
// a link to one) is no error.
Status mkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  // stat follows links, so a link to a directory counts as existing.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(Error::path("mkdir", path, ENOTDIR));
  }
  std::size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  std::size_t start = end;
  while (start > 0 && path[start - 1] != '/') --start;
  if (start > 1) TRY(mkdirAll(path.substr(0, start - 1), mode));
  if (::mkdir(path.c_str(), mode) != 0) {
    // errno is saved before lstat can overwrite it.
    const int err = errno;
    // Another process may have created the directory since the stat above, so that case is
    // accepted.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(Error::path("mkdir", path, err));
  }
  return {};
}

// chmod that refuses to follow a final symbolic link.
Status chmodNoFollow(const std::string& path, mode_t mode) {
  if (::fchmodat(AT_FDCWD, path.c_str(), mode, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(Error::path("chmod", path, errno));
  }
  return {};
}

bool validPlaintext(std::span<const std::uint8_t> plaintext) {
  // Any value from CredentialHasFallback marks the plaintext as valid, and the value itself is
  // ignored.
  return secretstore::CredentialHasFallback(plaintext).has_value();
}

}  // namespace

boundedBuffer::boundedBuffer(std::int64_t maximum)
    : buffer(maximum > 0 ? static_cast<std::size_t>(maximum) : 0), maximum(maximum) {}

Result<std::size_t> boundedBuffer::Write(std::span<const std::uint8_t> bytes) {
  const std::size_t cap = maximum > 0 ? static_cast<std::size_t>(maximum) : 0;
  // Comparing against cap - length avoids overflow. length never exceeds cap, so the subtraction
  // cannot wrap. With cap 85 and length 80, a 6-byte write fails and nothing is copied.
  if (bytes.size() > cap - length) return fail(Error("hostcred: decrypted credential exceeds size limit"));
  // An empty span may carry a null pointer, so memcpy is skipped for it.
  if (!bytes.empty()) std::memcpy(buffer.data() + length, bytes.data(), bytes.size());
  length += bytes.size();
  return bytes.size();
}

void boundedBuffer::Clear() noexcept {
  // The whole allocation is wiped, not only the first length bytes.
  wipe(buffer.span());
  length = 0;
}

Status boundedBuffer::write(std::span<const std::uint8_t> data) {
  TRY(Write(data));
  return {};
}

Status runCommand(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                  std::optional<std::span<const std::uint8_t>> input, OutputSink* output) {
  // Only the exact path string is accepted. Any other path is refused, even one that reaches the
  // same program.
  if (program != credentialTool) return fail(Error("hostcred: refusing untrusted credential command"));
  RunOptions options;
  options.input = input;
  options.stdoutSink = output;
  options.stderrMode = StderrMode::Discard;
  TRY_WRAP(runProcess(ctx, program, args, options), "running trusted credential command");
  return {};
}

Status prepareCredentialDirectory(const std::string& dir) {
  // mkdirAll follows links and keeps an existing directory's mode. The lstat below rejects a link,
  // and chmod then sets 0700 regardless of umask or earlier mode.
  TRY_WRAP(mkdirAll(dir, 0700), "creating encrypted credential directory");
  const struct stat st = TRY_WRAP(lstatPath(dir), "inspecting encrypted credential directory");
  if (!S_ISDIR(st.st_mode)) return fail(Error("hostcred: credential directory must not be a link"));
  TRY_WRAP(chmodNoFollow(dir, 0700), "restricting encrypted credential directory");
  return {};
}

Status prepareBackend(const Context& ctx, const Config& config) {
  TRY(prepareCredentialDirectory(dirPath(config.CredentialPath)));
  // Runs through config.Runner, so a replaced runner receives the same tool path and arguments.
  TRY_WRAP(config.Runner(ctx, tool(), {"--no-pager", "setup"}, std::nullopt, nullptr),
           "initializing systemd host credential key");
  return {};
}

std::vector<std::string> decryptArgs(const std::string& path) {
  // The output path "-" sends the plaintext to standard output, which the caller hands to a
  // bounded sink.
  return {"--no-pager", nameArg(), "decrypt", path, "-"};
}

Result<SecretBytes> decryptCredential(const Context& ctx, const std::string& path, const Config& config) {
  // The file's type, size and permission bits are checked before the tool is run on it.
  const struct stat st = TRY(lstatPath(path));
  TRY(validateCredentialInfo(st));
  boundedBuffer out(maxPlaintextSize);
  TRY_WRAP(config.Runner(ctx, tool(), decryptArgs(path), std::nullopt, &out), "decrypting identity credential");
  SecretBytes plaintext = SecretBytes::copyOf(out.Bytes());
  if (!validPlaintext(plaintext.span())) {
    // The copy is wiped before the error returns. out wipes its own bytes on destruction.
    plaintext.clear();
    return fail(Error("hostcred: encrypted identity credential has an invalid format"));
  }
  return plaintext;
}

Status verifyCredential(const Context& ctx, const std::string& path, std::span<const std::uint8_t> expected,
                        const Config& config) {
  boundedBuffer out(maxPlaintextSize);
  TRY_WRAP(config.Runner(ctx, tool(), decryptArgs(path), std::nullopt, &out),
           "verifying new encrypted identity credential");
  // Unlike decryptCredential, this checks no file metadata and only compares bytes.
  if (!constantTimeEqual(out.Bytes(), expected)) {
    return fail(Error("hostcred: encrypted identity credential did not round trip"));
  }
  return {};
}

Result<std::string> encryptTemporary(const Context& ctx, std::span<const std::uint8_t> plaintext,
                                     const Config& config) {
  if (!validPlaintext(plaintext)) return fail(Error("hostcred: refusing invalid identity credential plaintext"));
  const ReservationPhrases phrases{"reserving encrypted credential path", "closing encrypted credential reservation",
                                   "releasing encrypted credential reservation"};
  TemporaryName temporary(
      config.Files, TRY(reserveName(config.Files, dirPath(config.CredentialPath), ".teskd.identity-key-", phrases)));
  const std::string& path = temporary.path();
  TRY_WRAP(config.Runner(ctx, tool(), {"--no-pager", "--with-key=host", nameArg(), "encrypt", "-", path}, plaintext,
                         nullptr),
           "encrypting identity credential");
  const struct stat st = TRY_WRAP(lstatPath(path), "inspecting new encrypted identity credential");
  // Only shape is checked here, because the mode is set by the chmod that follows.
  TRY(validateCredentialShape(st));
  TRY_WRAP(chmodNoFollow(path, 0600), "restricting encrypted identity credential");
  TRY(config.Files.SyncFile(path));
  // The file is handed over only after its ciphertext decrypts back to exactly the input.
  TRY(verifyCredential(ctx, path, plaintext, config));
  return temporary.release();
}

}  // namespace tesk::hostcred
