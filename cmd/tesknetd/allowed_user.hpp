// Settling the one uid the daemon serves.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tesk::tesknetd {

// A local account as the daemon needs it: its uid as decimal text.
struct Account {
  std::string uid;
};

// Looks an account up by name: the account, no account, or an error.
using AccountLookup = std::function<Result<std::optional<Account>>(std::string_view name)>;

// 1 to 32 bytes; a lower-case ASCII letter or "_" first, then lower-case
// ASCII letters, digits, "_" or "-".
bool validUserName(std::string_view name);

// The allowed uid from exactly one of --allow-uid (given, uid) and
// --allow-user (user, resolved with lookup).
Result<uint32_t> resolveAllowedUID(bool uidGiven, uint64_t uid, std::string_view user, const AccountLookup& lookup);

// The account of name in the local account file /etc/passwd (no other name
// service). An unknown name is an error.
Result<std::optional<Account>> lookupLocalUser(std::string_view name);

// The same lookup in the account file at path.
Result<std::optional<Account>> lookupUserInFile(const std::string& path, std::string_view name);

}  // namespace tesk::tesknetd
