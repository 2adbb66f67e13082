/*
 * resolveAllowedUID takes the uid either from --allow-uid directly or, for --allow-user, from the
 * caller's AccountLookup. lookupLocalUser fills that role by scanning /etc/passwd through
 * lookupUserInFile. The user name is checked before any lookup, and the account's uid text must
 * parse as a 32-bit decimal number.
 */
#include "allowed_user.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.hpp"
#include "numbers.hpp"

namespace tesk::tesknetd {

namespace {

constexpr const char* localAccountFile = "/etc/passwd";
// Far beyond any real account file; keeps a corrupt one from exhausting memory.
constexpr size_t maxAccountFileSize = 64 << 20;

bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

Result<std::string> readAccountFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return fail(Error::path("open", path, errno));
  std::string data;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::path("read", path, errno));
    }
    if (n == 0) break;
    // Checked before appending, so data never exceeds the cap even by one chunk.
    if (data.size() + static_cast<size_t>(n) > maxAccountFileSize) {
      return fail(errorf("read %s: account file is larger than %d bytes", path, maxAccountFileSize));
    }
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

}  // namespace

bool validUserName(std::string_view name) {
  if (name.empty() || name.size() > 32) return false;
  if (!isLower(name[0]) && name[0] != '_') return false;
  for (const char c : name.substr(1)) {
    if (!isLower(c) && !isDigit(c) && c != '_' && c != '-') return false;
  }
  return true;
}

Result<uint32_t> resolveAllowedUID(bool uidGiven, uint64_t uid, std::string_view user, const AccountLookup& lookup) {
  // True when both are given or neither is. uidGiven false with user "" gives false == false,
  // which is an error.
  if (uidGiven == !user.empty()) return fail(Error("exactly one of --allow-uid or --allow-user is required"));
  if (uidGiven) {
    // 4294967296 is the first value refused.
    if (uid > UINT32_MAX) return fail(Error("--allow-uid is outside uint32"));
    return static_cast<uint32_t>(uid);
  }
  if (!validUserName(user)) return fail(Error("--allow-user must be a canonical local account name"));
  auto account = TRY_WRAP(lookup(user), "looking up --allow-user");
  if (!account) return fail(Error("looking up --allow-user returned no account"));
  // Base 10 with a 32-bit limit, so uid text above UINT32_MAX fails here.
  const uint64_t parsed = TRY_WRAP(parseUint(account->uid, 10, 32), "parsing --allow-user uid");
  return static_cast<uint32_t>(parsed);
}

Result<std::optional<Account>> lookupUserInFile(const std::string& path, std::string_view name) {
  const std::string data = TRY(readAccountFile(path));
  std::string_view rest = data;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // A last line without a trailing newline is still examined.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.empty() || line[0] == '#') continue;
    // name:password:uid:gid:gecos:home:shell
    const size_t first = line.find(':');
    // The name must equal the whole first field. A matching line with fewer than three colons is
    // skipped and the scan goes on, so the first well-formed match wins.
    if (first == std::string_view::npos || line.substr(0, first) != name) continue;
    const size_t second = line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const size_t third = line.find(':', second + 1);
    if (third == std::string_view::npos) continue;
    // For "alice:x:1000:1000::/home/alice:/bin/sh" this yields "1000".
    return Account{std::string(line.substr(second + 1, third - second - 1))};
  }
  // This function never returns an empty optional; an unmatched name is always an error.
  return fail(errorf("unknown user %s in %s", name, path));
}

Result<std::optional<Account>> lookupLocalUser(std::string_view name) { return lookupUserInFile(localAccountFile, name); }

}  // namespace tesk::tesknetd
