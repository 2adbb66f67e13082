/*
 * Opens the identity record directory under a state directory and reads records from it. openWith
 * checks its arguments and builds "<state>/identities". It creates the directory and confirms with
 * lstat that it is a real directory. It then narrows the mode without following a link, opens a
 * ConfinedDir and compares its device and inode with the lstat result, so later reads use the very
 * directory that was checked. profileIDsLocked lists record names through that handle, and
 * loadLocked checks a record's status before and after opening it, then decodes it.
 * VerifyAllCurrent holds the store mutex while it lists and loads every record; Close releases the
 * handle and then the protector.
 */
#include "identity/store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace tesk::identity {

namespace {

// A record file name is a profile ID followed by this suffix; profileIDsLocked skips listed names
// that lack it.
constexpr std::string_view recordSuffix = ".json";
// Owner-only access, used both when creating directories and when restricting the identities
// directory afterwards.
constexpr mode_t directoryMode = 0700;

// The secretstore protector seen through the store's interface.
class secretProtector final : public recordProtector {
 public:
  explicit secretProtector(std::shared_ptr<secretstore::Protector> p) : p_(std::move(p)) {}
  Status Close() override { return p_->Close(); }
  Result<secretstore::Opened> OpenWithRotation(const Context& ctx, secretstore::Bytes sealed,
                                               secretstore::Bytes additionalData) override {
    return p_->OpenWithRotation(ctx, sealed, additionalData);
  }
  Result<std::vector<std::uint8_t>> Seal(const Context& ctx, secretstore::Bytes plaintext,
                                         secretstore::Bytes additionalData) override {
    return p_->Seal(ctx, plaintext, additionalData);
  }

 private:
  // Not null here: protectorOf builds this wrapper only for a non-null pointer.
  std::shared_ptr<secretstore::Protector> p_;
};

// The path with repeated and trailing separators and "." components removed,
// and each ".." removed together with the component before it (at the root,
// ".." stays at the root). path is absolute.
std::string cleanPath(std::string_view path) {
  // Example: "/var/lib//x/./../identities" splits into "", "var", "lib", "", "x", ".", "..",
  // "identities"; the empty parts and "." are skipped, ".." pops "x", giving
  // "/var/lib/identities".
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    // The last component has no slash after it; a trailing slash leaves an empty view, which also
    // ends the loop.
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  std::string out;
  for (const auto& p : parts) out.append("/").append(p);
  // When every component cancels out, as in "/..", the result is the root.
  return out.empty() ? "/" : out;
}

// Creates path and its missing parents with mode 0700 (narrowed by the
// umask). An existing directory, or a link to one, is accepted.
Status makeDirectories(const std::string& path) {
  struct stat st {};
  // stat follows links, so an existing link to a directory counts as done.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(Error::path("mkdir", path, ENOTDIR));
  }
  // Parents are created first; slash > 0 stops the recursion at a top-level path such as "/x",
  // whose parent is the root.
  if (const auto slash = path.rfind('/'); slash != std::string::npos && slash > 0) {
    TRY(makeDirectories(path.substr(0, slash)));
  }
  if (::mkdir(path.c_str(), directoryMode) != 0) {
    const int err = errno;
    // Another process may create the directory between the stat and the mkdir; a directory found
    // afterwards is accepted.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    // Reports mkdir's errno, which was saved before the second stat could overwrite it.
    return fail(Error::path("mkdir", path, err));
  }
  return {};
}

// Used both when lstat shows no directory and when the opened handle is not the directory that
// lstat saw.
Error notADirectory() { return Error("identity store path must be a directory, not a link"); }

// The rules a record file's status must meet before it is read.
Status checkRecordStatus(const struct stat& st) {
  // The status comes from calls that do not follow links, so a link shows up as non-regular and
  // fails here.
  if (!S_ISREG(st.st_mode)) return fail(kindError(Corrupt, "record must be a regular file, not a link"));
  // Any group or other permission bit fails: 0600 passes, while 0640 or 0604 is Corrupt.
  if ((st.st_mode & 077) != 0) return fail(kindError(Corrupt, "record permissions are too broad"));
  return {};
}

}  // namespace

// Null in gives null out, so openWith's protector check still refuses a missing protector.
std::shared_ptr<recordProtector> protectorOf(std::shared_ptr<secretstore::Protector> p) {
  if (!p) return nullptr;
  return std::make_shared<secretProtector>(std::move(p));
}

Result<std::unique_ptr<Store>> Open(std::string_view stateDirectory,
                                    std::shared_ptr<secretstore::Protector> protector) {
  return openWith(stateDirectory, std::chrono::system_clock::now, protectorOf(std::move(protector)));
}

Result<std::unique_ptr<Store>> openWith(std::string_view stateDirectory, ClockFunc clock,
                                        std::shared_ptr<recordProtector> protector) {
  // A relative or empty path is refused before any filesystem call.
  if (stateDirectory.empty() || stateDirectory.front() != '/') {
    return fail(Error("identity store directory must be absolute"));
  }
  if (!clock) return fail(Error("identity store clock is required"));
  if (!protector) return fail(Error("identity store protector is required"));
  // Cleaning removes doubled separators; for example "/var/lib/teskd/" becomes
  // "/var/lib/teskd/identities".
  const std::string path = cleanPath(std::string(stateDirectory) + "/identities");

  // This accepts a link to a directory; the lstat below is what refuses one.
  TRY_WRAP(makeDirectories(path), "creating identity store directory");
  struct stat st {};
  // lstat does not follow the final component, so a link that makeDirectories accepted fails the
  // directory test below.
  if (::lstat(path.c_str(), &st) != 0) {
    return fail(errorf("inspecting identity store directory: %w", Error::path("lstat", path, errno)));
  }
  if (!S_ISDIR(st.st_mode)) return fail(notADirectory());
  // The final component is not followed: a link put in place since the
  // status was read is refused rather than changed.
  if (::fchmodat(AT_FDCWD, path.c_str(), directoryMode, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(errorf("restricting identity store directory: %w", Error::path("chmod", path, errno)));
  }
  // ConfinedDir::open resolves the path again, so the directory it opens can differ from the one
  // lstat inspected.
  auto root = TRY_WRAP(ConfinedDir::open(path), "opening confined identity store");
  const auto opened = TRY_WRAP(root.stat(), "opening confined identity store");
  // A different device or inode means the path was replaced after the lstat, so the store refuses
  // to open.
  if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) return fail(notADirectory());

  // The constructor is private; openWith reaches it as a friend.
  return std::unique_ptr<Store>(new Store(path, std::move(root), std::move(protector), std::move(clock)));
}

Store::Store(std::string dir, ConfinedDir root, std::shared_ptr<recordProtector> protector, ClockFunc clock)
    : dir(std::move(dir)), root(std::move(root)), protector(std::move(protector)), clock(std::move(clock)) {}

Store::~Store() = default;

Status Store::VerifyAllCurrent(const Context& ctx) {
  // Cancellation is checked before the lock is taken and again before each record.
  if (auto err = ctx.err()) return fail(errorf("verifying identities: %w", *err));
  if (!protector) return fail(Error("identity store is not initialized"));
  // Listing and loading run under mu, the lock that the Locked suffix of the helpers refers to.
  std::lock_guard lock(mu);
  const auto ids = TRY(profileIDsLocked());
  for (const auto& id : ids) {
    if (auto err = ctx.err()) return fail(errorf("verifying identities: %w", *err));
    const auto decoded = TRY_WRAP(loadLocked(ctx, id), "verifying identity record");
    // The first record that needs migration ends the check, and later records are not examined.
    if (decoded.needsMigration) return fail(kindError(MigrationRequired, "identity record"));
  }
  return {};
}

Status Store::Close() {
  // Both closes are attempted even when the first one fails; the errors that occur are joined.
  std::optional<Error> rootErr, protectorErr;
  if (auto st = root.close(); !st) rootErr = std::move(st).error();
  if (protector) {
    if (auto st = protector->Close(); !st) protectorErr = std::move(st).error();
  }
  if (auto joined = Error::joinPresent({std::move(rootErr), std::move(protectorErr)})) return fail(std::move(*joined));
  return {};
}

Result<std::vector<std::string>> Store::profileIDsLocked() {
  // Opens the directory itself through the confined handle, so the listing cannot name another
  // directory.
  const UniqueFd dirFd = TRY_WRAP(root.openBeneath(".", O_RDONLY | O_DIRECTORY), "opening identity directory");

  std::vector<std::string> names;
  // The buffer is aligned for dirent64, and each getdents64 call fills it with as many whole
  // entries as fit.
  alignas(dirent64) std::array<char, 32768> buf;
  // Reading stops once the count passes the limit, so at most 4097 names are held even for a huge
  // directory.
  while (names.size() <= maxDirectoryEntries) {
    const ssize_t n = ::getdents64(dirFd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errorf("listing identity records: %w", Error::syscall("getdents64", errno)));
    }
    // Zero bytes means the end of the directory.
    if (n == 0) break;
    for (ssize_t off = 0; off < n && names.size() <= maxDirectoryEntries;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buf.data() + off);
      // The offset advances by the record's own length before "." and ".." are skipped.
      off += entry->d_reclen;
      const std::string_view name(entry->d_name);
      if (name == "." || name == "..") continue;
      names.emplace_back(name);
    }
  }
  // Every entry other than "." and ".." counts toward the limit, including files without the
  // record suffix.
  if (names.size() > maxDirectoryEntries) return fail(kindError(Corrupt, "too many identity records"));

  std::vector<std::string> ids;
  for (const auto& name : names) {
    if (!name.ends_with(recordSuffix)) continue;
    const std::string_view id = std::string_view(name).substr(0, name.size() - recordSuffix.size());
    // A ".json" name whose stem is not a profile ID fails the whole listing instead of being
    // skipped.
    if (!isProfileID(id)) return fail(kindError(Corrupt, "identity record name"));
    ids.emplace_back(id);
  }
  return ids;
}

Result<DecodedRecord> Store::loadLocked(const Context& ctx, std::string_view profileID) {
  const std::string name = recordFileName(profileID);
  auto st = root.statNoFollow(name);
  if (!st) {
    // A missing record maps to NotFound, which callers can tell apart from other failures.
    if (isNotExist(st.error())) return fail(NotFound);
    return fail(errorf("inspecting identity record: %w", st.error()));
  }
  TRY(checkRecordStatus(*st));
  // An empty file, or one larger than maxRecordFileSize, is refused before it is opened.
  if (st->st_size <= 0 || static_cast<std::uint64_t>(st->st_size) > maxRecordFileSize) {
    return fail(kindError(Corrupt, "record has an invalid size"));
  }
  // O_NOFOLLOW refuses a link, O_NONBLOCK keeps the open from blocking on a FIFO, and O_NOCTTY
  // keeps a terminal from becoming the controlling one.
  const UniqueFd fd =
      TRY_WRAP(root.openBeneath(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY), "opening identity record");
  // The name may have been replaced since its status was read: the file
  // actually opened must meet the same rules.
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) {
    return fail(errorf("inspecting identity record: %w", Error::path("fstat", name, errno)));
  }
  TRY(checkRecordStatus(opened));
  // The size hint comes from the opened file, while the limit still caps the read if the file
  // grows after fstat.
  const SecretBytes data = TRY(readBounded(fd.get(), maxRecordFileSize, static_cast<std::size_t>(opened.st_size)));
  return decodeRecord(ctx, profileID, data.span());
}

}  // namespace tesk::identity
