// A private mount namespace for credential tests.
//
// The test program enters it once, from main, before any thread exists: /etc
// and /var/lib become overlays whose upper layers live on a private tmpfs, so
// the fixed system paths (/etc/credstore.encrypted, /var/lib/teskd,
// /var/lib/systemd/credential.secret) can be used with the real
// /usr/bin/systemd-creds without touching the host. Stand-ins for programs
// such as /usr/bin/systemctl are bind-mounted over the real ones inside the
// namespace only.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace tesk::testing {

// Enters the namespace, runs the registered tests and leaves. Use as the body
// of main() of a test program whose tests need the namespace.
int runTestsInCredentialNamespace(int argc, char** argv);

// A scratch directory on the namespace's tmpfs (outside /etc and /var/lib).
const std::string& scratchDir();

// Removes what the tests make under the fixed paths: the credential
// directory, the overlay daemon's state directory and, when hostKey is set,
// the host credential key.
void resetCredentialState(bool hostKey = false);

// Writes an executable file (mode 0755) with the given text.
void writeExecutable(const std::string& path, const std::string& text);
void writeFile(const std::string& path, const std::string& text, mode_t mode = 0600);
std::string readFile(const std::string& path);

// Bind-mounts source over target for the life of the object.
class BindMount {
 public:
  BindMount(const std::string& source, const std::string& target);
  ~BindMount();
  BindMount(const BindMount&) = delete;
  BindMount& operator=(const BindMount&) = delete;

 private:
  std::string target_;
};

// A shell script stand-in for a program, bind-mounted over it. Each run
// appends its arguments (one line, separated by blanks) to calls(); the
// script body follows.
class ProgramStub {
 public:
  ProgramStub(const std::string& program, const std::string& body);
  std::vector<std::string> calls() const;
  const std::string& logPath() const { return log_; }

 private:
  std::string log_;
  std::optional<BindMount> mount_;
};

// The real systemd-creds, used by tests to seal and unseal plaintexts.
void sealCredential(const std::string& path, const std::vector<uint8_t>& plaintext, mode_t mode = 0600);
std::optional<std::vector<uint8_t>> unsealCredential(const std::string& path);

// Names in dir that begin with prefix.
std::vector<std::string> namesWithPrefix(const std::string& dir, const std::string& prefix);
std::optional<struct stat> lstatOrNone(const std::string& path);

// The credential files as the rotation commands see them.
struct CredentialState {
  enum Kind { unprovisioned, settled, pending, finalized, halfRotated, primaryLost, other };
  Kind kind = other;
  std::optional<std::vector<uint8_t>> primary;   // plaintext, when it exists and decrypts
  std::optional<std::vector<uint8_t>> recovery;  // the same for the recovery copy
  bool primaryExists = false;
  bool recoveryExists = false;
  // Every key either file holds.
  std::vector<std::vector<uint8_t>> keys() const;
  // single(K): K; set(A, F): A.
  std::optional<std::vector<uint8_t>> primaryActive() const;
};
const char* kindName(CredentialState::Kind kind);
CredentialState readCredentialState(const std::string& primaryPath, const std::string& recoveryPath);

// The fixed paths of the credential files.
inline const std::string credentialDir = "/etc/credstore.encrypted";
inline const std::string primaryPath = credentialDir + "/teskd.identity-key";
inline const std::string recoveryPath = primaryPath + ".recovery";

// Puts the credential files at the fixed paths into a lifecycle state with
// the old key oldKey and the new key newKey (pending: one file under both
// names; finalized and half-rotated: files of their own).
void makeCredentialState(CredentialState::Kind kind, const std::vector<uint8_t>& oldKey,
                         const std::vector<uint8_t>& newKey);

// Key-set plaintext helpers (the 85-byte form).
std::vector<uint8_t> keySet(const std::vector<uint8_t>& active, const std::vector<uint8_t>& fallback);
std::vector<uint8_t> keySetActive(const std::vector<uint8_t>& set);
std::vector<uint8_t> keySetFallback(const std::vector<uint8_t>& set);
std::vector<uint8_t> testKey(uint8_t fill);

}  // namespace tesk::testing
