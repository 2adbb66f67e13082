// Settings: defaults, path rules and the random source.
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/path.hpp"
#include "base/random.hpp"
#include "hostcred/backend.hpp"

namespace tesk::hostcred {

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  // An empty dir yields "/name".
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

Status readFull(const ByteSource& source, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const std::size_t n = TRY(source(out.subspan(done)));
    if (n == 0) return fail(Error("unexpected EOF"));
    // A source that reports more than it was given cannot push done past the buffer's size.
    done += std::min(n, out.size() - done);
  }
  return {};
}

namespace {

Result<std::size_t> systemRandomSource(std::span<std::uint8_t> out) {
  TRY(fillRandom(out));
  // fillRandom fills the whole span, so the full size is reported.
  return out.size();
}

Status systemLink(const std::string& existing, const std::string& newPath) {
  if (::link(existing.c_str(), newPath.c_str()) != 0) {
    // Both paths go into one error path, separated by a space.
    return fail(Error::path("link", existing + " " + newPath, errno));
  }
  return {};
}

Status systemRename(const std::string& oldPath, const std::string& newPath) {
  if (::rename(oldPath.c_str(), newPath.c_str()) != 0) {
    return fail(Error::path("rename", oldPath + " " + newPath, errno));
  }
  return {};
}

Status systemRemove(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return fail(Error::path("remove", path, errno));
  return {};
}

}  // namespace

// Only empty members are filled, so injected operations stay in place.
fileOperations normalizeFileOperations(fileOperations files) {
  if (!files.Link) files.Link = systemLink;
  if (!files.Rename) files.Rename = systemRename;
  if (!files.Remove) files.Remove = systemRemove;
  if (!files.SyncFile) files.SyncFile = syncRegularFile;
  if (!files.SyncDirectory) files.SyncDirectory = syncDirectory;
  return files;
}

Result<Config> normalizeConfig(Config config) {
  if (config.CredentialPath.empty()) config.CredentialPath = std::string(defaultCredentialPath);
  // Runs after the primary default, so the recovery path follows the final primary path.
  if (config.RecoveryPath.empty()) config.RecoveryPath = config.CredentialPath + std::string(recoverySuffix);
  if (!config.Random) config.Random = systemRandomSource;
  if (!config.Runner) config.Runner = runCommand;
  config.Files = normalizeFileOperations(std::move(config.Files));
  // Validation runs on the filled-in settings, so defaults must pass it as well.
  TRY(validateConfig(config));
  return config;
}

Status validateConfig(const Config& config) {
  const std::string& primary = config.CredentialPath;
  const std::string cleanPrimary = cleanPath(primary);
  // Compares the cleaned form, so a path that reduces to the root is refused.
  if (primary.empty() || primary.front() != '/' || cleanPrimary == "/") {
    return fail(Error("hostcred: credential path must be an absolute file"));
  }
  const std::string& recovery = config.RecoveryPath;
  const std::string cleanRecovery = cleanPath(recovery);
  // Distinctness uses cleaned paths, while the shared-directory test compares dirPath of the raw
  // paths.
  if (recovery.empty() || recovery.front() != '/' || cleanRecovery == "/" || cleanRecovery == cleanPrimary ||
      dirPath(recovery) != dirPath(primary)) {
    return fail(Error("hostcred: recovery path must be a different file in the credential directory"));
  }
  return {};
}

}  // namespace tesk::hostcred
