/*
 * Runs credential tests inside a private mount namespace, so they can freely rewrite /etc and
 * /var/lib. `runTestsInCredentialNamespace` serves as the test main. It unshares mounts, mounts a
 * tmpfs root, and overlays /etc and /var/lib with writable layers on that tmpfs, then tears
 * everything down after the run. `rootDir` holds that root and is shared by `scratchDir` and the
 * stub and file helpers. It must therefore be set before `scratchDir` is first called. The rest
 * seals and unseals credentials with systemd-creds, builds 85-byte key sets, and classifies or
 * creates the primary/recovery file pairs as `CredentialState` kinds.
 */
#include "support/credential_namespace.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/context.hpp"
#include "base/process.hpp"

namespace tesk::testing {

namespace {

// Stays empty until `enterNamespace` creates the tmpfs root; `leaveNamespace` uses an empty value
// to mean nothing was mounted.
std::string& rootDir() {
  static std::string dir;
  return dir;
}

std::string sysError(const std::string& what) { return what + ": " + std::strerror(errno); }

bool mountOverlay(const std::string& lower, const std::string& name, std::string& why) {
  const std::string upper = rootDir() + "/upper/" + name;
  const std::string work = rootDir() + "/work/" + name;
  std::filesystem::create_directories(upper);
  std::filesystem::create_directories(work);
  // The overlay is mounted over `lower` itself, so writes land in the tmpfs upper layer and the
  // real directory is untouched. The upper and work directories share the tmpfs, as overlayfs
  // requires.
  const std::string options = "lowerdir=" + lower + ",upperdir=" + upper + ",workdir=" + work;
  if (::mount("overlay", lower.c_str(), "overlay", 0, options.c_str()) != 0) {
    why = sysError("mounting overlay on " + lower);
    return false;
  }
  return true;
}

bool enterNamespace(std::string& why) {
  if (::unshare(CLONE_NEWNS) != 0) {
    why = sysError("unshare(CLONE_NEWNS)");
    return false;
  }
  // Making every mount private keeps the overlays and tmpfs from propagating back to the host's
  // namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    why = sysError("making / private");
    return false;
  }
  char pattern[] = "/tmp/tesk-credns-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    why = sysError("mkdtemp");
    return false;
  }
  rootDir() = pattern;
  // The tmpfs is mounted over the directory just created, so all upper, work and scratch data
  // lives in memory and disappears on unmount.
  if (::mount("tmpfs", pattern, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0700") != 0) {
    why = sysError("mounting tmpfs");
    return false;
  }
  std::filesystem::create_directories(rootDir() + "/scratch");
  // `/var/lib` is overlaid only if the `/etc` overlay succeeded; `why` holds the first failure.
  return mountOverlay("/etc", "etc", why) && mountOverlay("/var/lib", "var-lib", why);
}

void leaveNamespace() {
  // The overlays are detached before the tmpfs that holds their upper layers.
  if (rootDir().empty()) return;
  (void)::umount2("/etc", MNT_DETACH);
  (void)::umount2("/var/lib", MNT_DETACH);
  (void)::umount2(rootDir().c_str(), MNT_DETACH);
  (void)::rmdir(rootDir().c_str());
}

std::vector<uint8_t> slice(const std::vector<uint8_t>& v, size_t from, size_t n) {
  // A range that runs past the end gives an empty vector, so a short or malformed set compares
  // unequal to any 32-byte key.
  if (v.size() < from + n) return {};
  return {v.begin() + static_cast<long>(from), v.begin() + static_cast<long>(from + n)};
}

}  // namespace

int runTestsInCredentialNamespace(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Listing tests returns before entering the namespace, so it needs no root.
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  std::string why;
  if (!enterNamespace(why)) {
    // These tests need root and mount namespaces; CI has both, so this is a
    // failure, not a skip.
    std::fprintf(stderr, "cannot enter the credential test namespace: %s\n", why.c_str());
    leaveNamespace();
    return 1;
  }
  const int rc = RUN_ALL_TESTS();
  leaveNamespace();
  return rc;
}

const std::string& scratchDir() {
  // The value is fixed on the first call, so this must run only after `enterNamespace` has set
  // `rootDir`.
  static const std::string dir = rootDir() + "/scratch";
  return dir;
}

void resetCredentialState(bool hostKey) {
  std::error_code ec;
  // The error_code overloads do not throw when a path is already missing. The host secret is
  // removed only when `hostKey` is set.
  std::filesystem::remove_all("/etc/credstore.encrypted", ec);
  std::filesystem::remove_all("/var/lib/teskd", ec);
  if (hostKey) std::filesystem::remove("/var/lib/systemd/credential.secret", ec);
}

void writeFile(const std::string& path, const std::string& text, mode_t mode) {
  (void)::unlink(path.c_str());
  // The `unlink` beforehand lets `O_EXCL` succeed. It also means an existing file or hard link at
  // the path is replaced rather than written through.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  ASSERT_GE(fd, 0) << sysError("creating " + path);
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  // The open mode is reduced by the umask, so `fchmod` sets the exact mode asked for.
  ASSERT_EQ(::fchmod(fd, mode), 0);
  ::close(fd);
}

void writeExecutable(const std::string& path, const std::string& text) { writeFile(path, text, 0755); }

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

BindMount::BindMount(const std::string& source, const std::string& target) : target_(target) {
  if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    ADD_FAILURE() << sysError("bind-mounting " + source + " over " + target);
    // Clearing the target stops the destructor from unmounting whatever was already at that path.
    target_.clear();
  }
}

BindMount::~BindMount() {
  if (!target_.empty()) (void)::umount2(target_.c_str(), MNT_DETACH);
}

ProgramStub::ProgramStub(const std::string& program, const std::string& body) {
  static int counter = 0;
  // The pid and a counter give each stub its own script and log file within the scratch directory.
  const std::string base = scratchDir() + "/stub-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
  log_ = base + ".log";
  writeFile(log_, "");
  // Each run appends its arguments, joined by spaces, as one line to the log, then runs `body`.
  // The log is created empty first, so `calls` reads no lines before the first run.
  writeExecutable(base, "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + log_ + "'\n" + body + "\n");
  // The script is bind-mounted over `program`, so anything that runs that program runs the stub
  // until the mount is dropped.
  mount_.emplace(base, program);
}

std::vector<std::string> ProgramStub::calls() const {
  std::vector<std::string> lines;
  std::istringstream in(readFile(log_));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void sealCredential(const std::string& path, const std::vector<uint8_t>& plaintext, mode_t mode) {
  RunOptions options;
  // The plaintext goes to systemd-creds on standard input ("-"), which writes the sealed
  // credential to `path`. `unsealCredential` uses the same --name.
  options.input = std::span<const uint8_t>(plaintext);
  auto run = runProcess(Context::background(), "/usr/bin/systemd-creds",
                        {"--no-pager", "--with-key=host", "--name=teskd.identity-key", "encrypt", "-", path}, options);
  if (!run) ADD_FAILURE() << "sealing " << path << ": " << run.error().message();
  // The mode is applied even when sealing failed; `chmod` then fails too if no file exists.
  if (::chmod(path.c_str(), mode) != 0) ADD_FAILURE() << sysError("chmod " + path);
}

std::optional<std::vector<uint8_t>> unsealCredential(const std::string& path) {
  BufferSink out;
  RunOptions options;
  options.stdoutSink = &out;
  auto run = runProcess(Context::background(), "/usr/bin/systemd-creds",
                        {"--no-pager", "--name=teskd.identity-key", "decrypt", path, "-"}, options);
  // A decrypt failure returns nullopt. `readCredentialState` uses this to tell an unreadable file
  // from a missing one.
  if (!run) return std::nullopt;
  return out.bytes;
}

std::vector<std::string> namesWithPrefix(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename();
    // rfind(prefix, 0) == 0 is a starts-with test. A missing directory gives an empty list through
    // `ec`.
    if (name.rfind(prefix, 0) == 0) names.push_back(name);
  }
  return names;
}

std::optional<struct stat> lstatOrNone(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

std::vector<std::vector<uint8_t>> CredentialState::keys() const {
  std::vector<std::vector<uint8_t>> out;
  for (const auto* p : {&primary, &recovery}) {
    if (!*p) continue;
    // A 32-byte value is a single key. An 85-byte value is a key set and contributes its active
    // key, then its fallback. Other sizes contribute nothing.
    if ((*p)->size() == 32) out.push_back(**p);
    if ((*p)->size() == 85) {
      out.push_back(keySetActive(**p));
      out.push_back(keySetFallback(**p));
    }
  }
  return out;
}

std::optional<std::vector<uint8_t>> CredentialState::primaryActive() const {
  if (!primary) return std::nullopt;
  if (primary->size() == 32) return *primary;
  if (primary->size() == 85) return keySetActive(*primary);
  return std::nullopt;
}

const char* kindName(CredentialState::Kind kind) {
  switch (kind) {
    case CredentialState::unprovisioned: return "unprovisioned";
    case CredentialState::settled: return "settled";
    case CredentialState::pending: return "pending";
    case CredentialState::finalized: return "finalized";
    case CredentialState::halfRotated: return "half-rotated";
    case CredentialState::primaryLost: return "primary lost";
    case CredentialState::other: return "other";
  }
  return "?";
}

CredentialState readCredentialState(const std::string& primaryPath, const std::string& recoveryPath) {
  CredentialState s;
  s.primaryExists = lstatOrNone(primaryPath).has_value();
  s.recoveryExists = lstatOrNone(recoveryPath).has_value();
  if (s.primaryExists) s.primary = unsealCredential(primaryPath);
  if (s.recoveryExists) s.recovery = unsealCredential(recoveryPath);
  const bool primarySingle = s.primary && s.primary->size() == 32;
  const bool primarySet = s.primary && s.primary->size() == 85;
  const bool recoverySet = s.recovery && s.recovery->size() == 85;
  // A file that exists but cannot be unsealed makes the state "other" before any pattern is tried.
  if (s.primaryExists != s.primary.has_value() || s.recoveryExists != s.recovery.has_value()) {
    s.kind = CredentialState::other;
  } else if (!s.primaryExists && !s.recoveryExists) {
    s.kind = CredentialState::unprovisioned;
  } else if (primarySingle && !s.recoveryExists) {
    s.kind = CredentialState::settled;
  } else if (primarySet && recoverySet && *s.primary == *s.recovery) {
    s.kind = CredentialState::pending;
  } else if (primarySingle && recoverySet && keySetActive(*s.recovery) == *s.primary) {
    s.kind = CredentialState::finalized;
  } else if (primarySingle && recoverySet && keySetFallback(*s.recovery) == *s.primary) {
    s.kind = CredentialState::halfRotated;
  } else if (!s.primaryExists && recoverySet) {
    s.kind = CredentialState::primaryLost;
  }
  return s;
}

void makeCredentialState(CredentialState::Kind kind, const std::vector<uint8_t>& oldKey,
                         const std::vector<uint8_t>& newKey) {
  ASSERT_TRUE(::mkdir(credentialDir.c_str(), 0700) == 0 || errno == EEXIST) << sysError("mkdir");
  // The set is built with the new key as active and the old key as fallback. So finalized pairs it
  // with the new key in the primary, and half-rotated with the old one.
  const std::vector<uint8_t> set = keySet(newKey, oldKey);
  switch (kind) {
    case CredentialState::unprovisioned:
      break;
    case CredentialState::settled:
      sealCredential(primaryPath, oldKey);
      break;
    case CredentialState::pending:
      sealCredential(primaryPath, set);
      // The recovery path becomes a second name for the same file, so both unseal to the same set.
      ASSERT_EQ(::link(primaryPath.c_str(), recoveryPath.c_str()), 0) << sysError("link");
      break;
    case CredentialState::finalized:
      sealCredential(primaryPath, newKey);
      sealCredential(recoveryPath, set);
      break;
    case CredentialState::halfRotated:
      sealCredential(primaryPath, oldKey);
      sealCredential(recoveryPath, set);
      break;
    case CredentialState::primaryLost:
      sealCredential(recoveryPath, set);
      break;
    case CredentialState::other:
      FAIL() << "no such state";
  }
}

std::vector<uint8_t> keySet(const std::vector<uint8_t>& active, const std::vector<uint8_t>& fallback) {
  static const char header[] = "kavrinostel-keyset";  // 18 characters and the zero byte
  // The header plus its zero byte is 19 bytes, and the two bytes that follow make 21. With two
  // 32-byte keys the set is 85 bytes, matching the offsets read below.
  std::vector<uint8_t> out(header, header + sizeof header);
  out.push_back(1);
  out.push_back(2);
  out.insert(out.end(), active.begin(), active.end());
  out.insert(out.end(), fallback.begin(), fallback.end());
  return out;
}

// The active key is at bytes 21–52 and the fallback at bytes 53–84.
std::vector<uint8_t> keySetActive(const std::vector<uint8_t>& set) { return slice(set, 21, 32); }
std::vector<uint8_t> keySetFallback(const std::vector<uint8_t>& set) { return slice(set, 53, 32); }
// Fills all 32 bytes with `fill`, so distinct fills give distinct keys.
std::vector<uint8_t> testKey(uint8_t fill) { return std::vector<uint8_t>(32, fill); }

}  // namespace tesk::testing
