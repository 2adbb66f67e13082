// Credential file rules, flushes, temporary names and the linked-copy
// procedure.
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/path.hpp"
#include "hostcred/backend.hpp"

namespace tesk::hostcred {

namespace {

constexpr std::string_view temporarySuffix = ".tmp";
constexpr int reserveAttempts = 10000;

Error phrased(std::string_view phrase, Error cause) { return errorf(std::string(phrase) + ": %w", std::move(cause)); }

std::string randomDigits() {
  std::uint32_t value = 0;
  while (::getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) {
    if (errno != EINTR) break;
  }
  return std::to_string(value);
}

// Opens path read-only, flushes it and closes it; a close failure is joined
// to the flush result.
Status syncPath(const std::string& path, std::string_view opening, std::string_view syncing) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return fail(phrased(opening, Error::path("open", path, errno)));
  std::optional<Error> syncError;
  if (::fsync(fd) != 0) syncError = phrased(syncing, Error::path("sync", path, errno));
  std::optional<Error> closeError;
  if (::close(fd) != 0 && errno != EINTR) closeError = Error::path("close", path, errno);
  if (auto joined = Error::joinPresent({std::move(syncError), std::move(closeError)})) return fail(std::move(*joined));
  return {};
}

}  // namespace

Result<struct stat> lstatPath(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(Error::path("lstat", path, errno));
  return st;
}

bool isAbsent(const Error& err) { return !err.isJoin() && err.causes().empty() && err.sysErrno() == ENOENT; }

Status validateCredentialShape(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return fail(Error("hostcred: encrypted identity credential must be a regular file"));
  if (st.st_size <= 0 || st.st_size > maxCredentialFileSize) {
    return fail(Error("hostcred: encrypted identity credential has an invalid size"));
  }
  return {};
}

Status validateCredentialInfo(const struct stat& st) {
  TRY(validateCredentialShape(st));
  if ((st.st_mode & 077) != 0) return fail(Error("hostcred: encrypted identity credential permissions are too broad"));
  return {};
}

Status syncRegularFile(const std::string& path) {
  return syncPath(path, "opening encrypted credential for sync", "syncing encrypted identity credential");
}

Status syncDirectory(const std::string& path) {
  return syncPath(path, "opening encrypted credential directory for sync", "syncing encrypted credential directory");
}

Result<std::string> reserveName(const fileOperations& files, const std::string& dir, std::string_view prefix,
                                const ReservationPhrases& phrases) {
  std::string path;
  int fd = -1;
  int err = 0;
  for (int attempt = 0; attempt < reserveAttempts; ++attempt) {
    path = joinPath(dir, std::string(prefix) + randomDigits() + std::string(temporarySuffix));
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) break;
    err = errno;
    if (err != EEXIST) break;
  }
  if (fd < 0) return fail(phrased(phrases.reserving, Error::path("open", path, err)));
  // The name is removed on every failing way out from here on, a failed
  // release included (the removal is then simply tried once more).
  TemporaryName reserved(files, path);
  if (::close(fd) != 0 && errno != EINTR) return fail(phrased(phrases.closing, Error::path("close", path, errno)));
  if (auto released = files.Remove(path); !released) {
    return fail(phrased(phrases.releasing, std::move(released).error()));
  }
  return reserved.release();
}

Status replaceWithLinkedCopy(const std::string& source, const std::string& destination, const Config& config) {
  const std::string dir = dirPath(destination);
  // Two names of one file already: a rename between them would succeed
  // without removing the staging name, leaving a third name of the key
  // behind should its removal fail.
  const auto from = lstatPath(source);
  const auto to = lstatPath(destination);
  if (from && to && from->st_dev == to->st_dev && from->st_ino == to->st_ino) return config.Files.SyncDirectory(dir);
  const ReservationPhrases phrases{"reserving credential recovery path", "closing credential recovery reservation",
                                   "releasing credential recovery reservation"};
  // Removed on every way out; after the rename the removal fails harmlessly.
  TemporaryName staging(config.Files, TRY(reserveName(config.Files, dir, ".teskd.identity-key-link-", phrases)));
  TRY_WRAP(config.Files.Link(source, staging.path()), "linking credential recovery copy");
  TRY_WRAP(config.Files.Rename(staging.path(), destination), "restoring credential recovery copy");
  return config.Files.SyncDirectory(dir);
}

}  // namespace tesk::hostcred
