// Interruptions: every command is stopped at each of its steps in turn (a
// credential-tool run or a file operation fails, either instead of happening
// or after it happened). The files must then be in the state the
// interruption rules name, no temporary name may remain, the old key must
// still be in one of the files, and the commands must carry the files on to
// the settled state with the new key.
#include <gtest/gtest.h>

#include <sstream>

#include "fixture.hpp"

namespace tesk::hostcred {
namespace {

using Kind = CredentialState::Kind;

enum class Command { provision, rotate, finalize, commit, recover };

const char* commandName(Command c) {
  switch (c) {
    case Command::provision: return "provision";
    case Command::rotate: return "rotate";
    case Command::finalize: return "finalize";
    case Command::commit: return "commit";
    case Command::recover: return "recover";
  }
  return "?";
}

// A step that changes the state of the credential files.
struct Effect {
  std::string op;  // "link", "rename" or "remove"
  std::string path;
  Kind to;
};

struct Case {
  Kind from;
  Command command;
  std::vector<Effect> effects;  // in the order the command makes them
};

std::string caseName(const ::testing::TestParamInfo<Case>& info) {
  std::string name = std::string(commandName(info.param.command)) + "_from_" + testing::kindName(info.param.from);
  for (auto& ch : name) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name;
}

struct Step {
  std::string op;
  std::string path;
};

// Counts every step of a command and makes step failAt fail, either instead
// of the step or after it.
struct FaultPlan {
  int failAt = 0;
  bool after = false;
  int steps = 0;
  std::vector<Step> happened;
  std::vector<std::string> trace;

  bool fails(const std::string& op, const std::string& path) {
    ++steps;
    trace.push_back(op + " " + path);
    return steps == failAt;
  }
};

Error injected() { return Error("injected fault"); }

Config faultyConfig(const std::shared_ptr<FaultPlan>& plan, Bytes random) {
  const fileOperations real = normalizeFileOperations({});
  Config c;
  c.Random = fixedRandom(std::move(random));
  c.Runner = [plan](const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                    std::optional<std::span<const uint8_t>> input, OutputSink* output) -> Status {
    const std::string verb = args.size() > 3 ? args[args.size() == 6 ? 3 : 2] : args.back();
    if (plan->fails("run", verb) && !plan->after) return fail(injected());
    auto r = runCommand(ctx, program, args, input, output);
    if (plan->steps == plan->failAt) return fail(injected());
    return r;
  };
  const auto wrap2 = [plan](std::string op, std::function<Status(const std::string&, const std::string&)> f) {
    return [plan, op, f](const std::string& a, const std::string& b) -> Status {
      if (plan->fails(op, b) && !plan->after) return fail(injected());
      auto r = f(a, b);
      if (r) plan->happened.push_back({op, b});
      if (plan->steps == plan->failAt) return fail(injected());
      return r;
    };
  };
  const auto wrap1 = [plan](std::string op, std::function<Status(const std::string&)> f, bool canHappenFirst) {
    return [plan, op, f, canHappenFirst](const std::string& a) -> Status {
      // A failed flush is the same whether or not it flushed.
      if (plan->fails(op, a) && (!plan->after || !canHappenFirst)) return fail(injected());
      auto r = f(a);
      if (r) plan->happened.push_back({op, a});
      if (plan->steps == plan->failAt) return fail(injected());
      return r;
    };
  };
  c.Files.Link = wrap2("link", real.Link);
  c.Files.Rename = wrap2("rename", real.Rename);
  c.Files.Remove = wrap1("remove", real.Remove, true);
  c.Files.SyncFile = wrap1("syncfile", real.SyncFile, false);
  c.Files.SyncDirectory = wrap1("syncdir", real.SyncDirectory, false);
  return c;
}

class CrashTest : public CredentialTest, public ::testing::WithParamInterface<Case> {
 protected:
  static Status run(Command command, Config config, const activeKeyVerifier& verify) {
    switch (command) {
      case Command::provision: return Provision(Context::background(), std::move(config));
      case Command::rotate: return Rotate(Context::background(), std::move(config));
      case Command::finalize: return Finalize(Context::background(), verify, std::move(config));
      case Command::commit: return Commit(Context::background(), verify, std::move(config));
      case Command::recover: return Recover(Context::background(), std::move(config));
    }
    return {};
  }

  static bool holdsKey(const CredentialState& s, const Bytes& key) {
    for (const auto& k : s.keys()) {
      if (k == key) return true;
    }
    return false;
  }

  // Carries the files from any lifecycle state to the settled state with a
  // key other than oldKey, checking after every command that oldKey is still
  // there until the commit. Returns the settled key.
  static Bytes settle(const Bytes& oldKey, bool provisioning) {
    const Bytes freshKey = testing::testKey(0x44);
    RecordingVerifier verifier;
    for (int round = 0; round < 8; ++round) {
      const auto s = state();
      if (s.kind == Kind::settled && (provisioning || *s.primary != oldKey)) return *s.primary;
      if (!provisioning) {
        EXPECT_TRUE(holdsKey(s, oldKey)) << "old key lost in state " << testing::kindName(s.kind);
      }
      Command next;
      switch (s.kind) {
        case Kind::unprovisioned: next = Command::provision; break;
        case Kind::settled: next = Command::rotate; break;
        case Kind::halfRotated: next = Command::rotate; break;
        case Kind::pending: next = Command::finalize; break;
        case Kind::finalized: next = Command::commit; break;
        case Kind::primaryLost: next = Command::recover; break;
        default: ADD_FAILURE() << "files in no lifecycle state"; return {};
      }
      auto r = run(next, config({}, freshKey), verifier.verifier());
      if (!r) {
        ADD_FAILURE() << commandName(next) << " from " << testing::kindName(s.kind) << ": " << r.error().message();
        return {};
      }
    }
    ADD_FAILURE() << "no settled state reached";
    return {};
  }
};

TEST_P(CrashTest, EveryInterruptionLeavesANamedStateAndRecovers) {
  const Case& c = GetParam();
  const bool provisioning = c.command == Command::provision;
  // A clean run counts the steps.
  makeState(c.from);
  auto counting = std::make_shared<FaultPlan>();
  RecordingVerifier verifier;
  ASSERT_TRUE(run(c.command, faultyConfig(counting, keyM), verifier.verifier()));
  const int steps = counting->steps;
  ASSERT_GT(steps, 2);

  for (bool after : {false, true}) {
    for (int k = 1; k <= steps; ++k) {
      testing::resetCredentialState();
      makeState(c.from);
      auto plan = std::make_shared<FaultPlan>();
      plan->failAt = k;
      plan->after = after;
      auto r = run(c.command, faultyConfig(plan, keyM), verifier.verifier());
      std::ostringstream where;
      where << (after ? "after" : "instead of") << " step " << k << " (" << counting->trace[size_t(k - 1)] << ")";
      SCOPED_TRACE(where.str());

      Kind expected = c.from;
      for (const auto& step : plan->happened) {
        for (const auto& e : c.effects) {
          if (e.op == step.op && e.path == step.path) expected = e.to;
        }
      }
      const auto s = state();
      EXPECT_EQ(testing::kindName(s.kind), testing::kindName(expected));
      EXPECT_TRUE(temporaries().empty());
      if (r) {
        // Only a step whose result is ignored may fail without failing the run.
        EXPECT_EQ(testing::kindName(s.kind), testing::kindName(c.effects.empty() ? c.from : c.effects.back().to));
      }
      if (!provisioning && !(s.kind == Kind::settled && c.command == Command::commit)) {
        EXPECT_TRUE(holdsKey(s, keyK)) << "old key lost";
      }
      // A new key minted before the interruption is the one that settles.
      std::optional<Bytes> minted;
      if (s.primary && s.primary->size() == 85) minted = testing::keySetActive(*s.primary);
      if (s.recovery && s.recovery->size() == 85) minted = testing::keySetActive(*s.recovery);
      const Bytes settled = settle(keyK, provisioning);
      ASSERT_EQ(settled.size(), 32u);
      if (minted) {
        EXPECT_EQ(settled, *minted);
      }
      if (!provisioning) {
        EXPECT_NE(settled, keyK);
      }
      EXPECT_TRUE(temporaries().empty());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Commands, CrashTest,
    ::testing::Values(
        Case{Kind::unprovisioned, Command::provision, {{"link", primaryPath, Kind::settled}}},
        Case{Kind::settled,
             Command::rotate,
             {{"link", recoveryPath, Kind::halfRotated}, {"rename", primaryPath, Kind::pending}}},
        Case{Kind::halfRotated, Command::rotate, {{"rename", primaryPath, Kind::pending}}},
        Case{Kind::pending, Command::rotate, {}},
        Case{Kind::pending, Command::finalize, {{"rename", primaryPath, Kind::finalized}}},
        Case{Kind::finalized, Command::finalize, {}},
        Case{Kind::finalized, Command::commit, {{"remove", recoveryPath, Kind::settled}}},
        Case{Kind::settled, Command::commit, {}},
        Case{Kind::finalized, Command::recover, {{"rename", primaryPath, Kind::pending}}},
        Case{Kind::halfRotated, Command::recover, {{"rename", primaryPath, Kind::pending}}},
        Case{Kind::primaryLost, Command::recover, {{"rename", primaryPath, Kind::pending}}},
        Case{Kind::pending, Command::recover, {{"rename", primaryPath, Kind::pending}}}),
    caseName);

}  // namespace
}  // namespace tesk::hostcred
