/*
 * run rejects more than one argument, treats none as provision, and gives dispatch a context that
 * expires after timeout. provision and rotate call hostcred directly. finalize, commit and recover
 * go through runOffline, which asks systemctl for teskd.service's state and runs the operation
 * only when that state is "inactive" or "failed". Finalize and Commit also get verifyIdentities as
 * their check. That check opens the identity store with the active key and then closes both the
 * store and the key's protector.
 */
#include "command.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/process.hpp"
#include "hostcred/hostcred.hpp"
#include "identity/store.hpp"
#include "secretstore/protector.hpp"

namespace tesk::teskcred {

namespace {

// Keeps at most maxStateReport bytes of systemctl's output; more fails the
// run.
class StateReportSink final : public OutputSink {
 public:
  Status write(std::span<const std::uint8_t> data) override {
    // Written as a subtraction so it cannot overflow: report never grows past maxStateReport. With
    // 30 bytes held and a 3-byte chunk, 3 > 32 - 30 fails the write.
    if (data.size() > maxStateReport - report.size()) return fail(Error("teskcred: state report is too long"));
    report.append(data.begin(), data.end());
    return {};
  }
  std::string report;
};

// The same six characters std::isspace matches in the C locale, but independent of the current
// locale.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// known is false only when no word matched; the returned Status then means nothing and no
// operation ran.
Status dispatch(const Context& ctx, std::string_view command, bool& known) {
  known = true;
  if (command == "provision") return hostcred::Provision(ctx, {});
  if (command == "rotate") return hostcred::Rotate(ctx, {});
  if (command == "finalize") {
    return runOffline(ctx, [](const Context& c) { return hostcred::Finalize(c, verifyIdentities, {}); });
  }
  if (command == "commit") {
    return runOffline(ctx, [](const Context& c) { return hostcred::Commit(c, verifyIdentities, {}); });
  }
  if (command == "recover") {
    return runOffline(ctx, [](const Context& c) { return hostcred::Recover(c, {}); });
  }
  known = false;
  return {};
}

}  // namespace

void printUsage(std::ostream& err) {
  err << "usage: teskcred [provision|rotate|finalize|commit|recover]\n";
  err.flush();
}

int run(std::span<const std::string> args, std::ostream& err, Clock::duration timeout) {
  if (args.size() > 1) {
    printUsage(err);
    return 2;
  }
  const std::string command = args.empty() ? "provision" : args.front();
  auto [ctx, cancel] = Context::withTimeout(Context::background(), timeout);
  bool known = false;
  const Status result = dispatch(ctx, command, known);
  cancel();  // stops the deadline's timer
  // Checked after cancel() so the timer is stopped on this path too.
  if (!known) {
    printUsage(err);
    return 2;
  }
  if (!result) {
    // The cause may describe key material and files: it is never printed.
    err << tesk::sprintf("teskcred: %s failed\n", command);
    err.flush();
    return 1;
  }
  return 0;
}

Status runOffline(const Context& ctx, const Operation& op) {
  // An empty std::function is refused before systemctl is even run.
  if (!op) return fail(Error("teskcred: offline operation is required"));
  TRY(requireDaemonStopped(ctx));
  return op(ctx);
}

Status requireDaemonStopped(const Context& ctx) {
  StateReportSink sink;
  RunOptions options;
  options.stdoutSink = &sink;
  // Only stdout is captured, into the 32-byte sink; stderr never reaches the report.
  options.stderrMode = StderrMode::Discard;
  const auto ran = runProcess(ctx, std::string(systemctlPath),
                              {"show", "--property=ActiveState", "--value", std::string(daemonUnit)}, options);
  if (!ran) return fail(Error("teskcred: cannot verify teskd.service state"));
  // Any other report, such as "active", "deactivating" or an empty one, counts as running.
  if (!isDaemonStopped(sink.report)) return fail(Error("teskcred: teskd.service must be stopped"));
  return {};
}

bool isDaemonStopped(std::string_view report) {
  while (!report.empty() && isSpace(report.front())) report.remove_prefix(1);
  while (!report.empty() && isSpace(report.back())) report.remove_suffix(1);
  return report == "inactive" || report == "failed";
}

Status verifyIdentities(const Context& ctx, std::span<const std::uint8_t> activeKey) {
  // Built from the active key alone, with no second key.
  auto protector = secretstore::New(activeKey, std::nullopt);
  if (!protector) return fail(Error("teskcred: active identity key is invalid"));
  std::shared_ptr<secretstore::Protector> shared = std::move(*protector);
  auto store = identity::Open(stateDirectory, shared);
  if (!store) {
    (void)shared->Close();
    return fail(Error("teskcred: cannot open identity state"));
  }
  auto verified = (*store)->VerifyAllCurrent(ctx);
  // Close runs even when verification failed.
  auto closed = (*store)->Close();
  std::vector<std::optional<Error>> results;
  if (!verified) results.emplace_back(std::move(verified).error());
  if (!closed) results.emplace_back(std::move(closed).error());
  // Both failures are joined, so a close error is not hidden behind a verification error.
  if (auto joined = Error::joinPresent(std::move(results))) return fail(std::move(*joined));
  return {};
}

}  // namespace tesk::teskcred
