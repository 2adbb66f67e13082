// Shared set-up of the credential tests: the default paths inside the test
// namespace, credential states made with the real systemd-creds, and
// recording runners, random sources and verifiers.
#pragma once

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "hostcred/backend.hpp"
#include "hostcred/hostcred.hpp"
#include "support/credential_namespace.hpp"

namespace tesk::hostcred {

using testing::CredentialState;
using Bytes = std::vector<uint8_t>;

using testing::credentialDir;
using testing::primaryPath;
using testing::recoveryPath;

struct RunnerCall {
  std::string program;
  std::vector<std::string> args;
  bool hasInput = false;
};

// The real runner, recording every call.
struct RecordingRunner {
  std::shared_ptr<std::vector<RunnerCall>> calls = std::make_shared<std::vector<RunnerCall>>();
  CommandRunner runner() const {
    return [calls = calls](const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                           std::optional<std::span<const uint8_t>> input, OutputSink* output) {
      calls->push_back({program, args, input.has_value()});
      return runCommand(ctx, program, args, input, output);
    };
  }
  // The verb ("setup", "encrypt", "decrypt") of every call, in order.
  std::vector<std::string> verbs() const {
    std::vector<std::string> out;
    for (const auto& c : *calls) {
      for (const auto& a : c.args) {
        if (a == "setup" || a == "encrypt" || a == "decrypt") out.push_back(a);
      }
    }
    return out;
  }
};

// Yields the given bytes once, then runs dry.
inline ByteSource fixedRandom(Bytes bytes) {
  auto state = std::make_shared<Bytes>(std::move(bytes));
  return [state](std::span<uint8_t> out) -> Result<size_t> {
    const size_t n = std::min(out.size(), state->size());
    std::copy_n(state->begin(), n, out.begin());
    state->erase(state->begin(), state->begin() + static_cast<long>(n));
    return n;
  };
}

// Records the keys it is called with and answers with result.
struct RecordingVerifier {
  std::shared_ptr<std::vector<Bytes>> keys = std::make_shared<std::vector<Bytes>>();
  std::shared_ptr<std::optional<Error>> result = std::make_shared<std::optional<Error>>();
  activeKeyVerifier verifier() const {
    return [keys = keys, result = result](const Context&, std::span<const uint8_t> key) -> Status {
      keys->emplace_back(key.begin(), key.end());
      if (*result) return fail(**result);
      return {};
    };
  }
};

inline const Bytes keyK = testing::testKey(0x11);
inline const Bytes keyN = testing::testKey(0x22);
inline const Bytes keyM = testing::testKey(0x33);

class CredentialTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::resetCredentialState(); }

  static void makeDirectory() {
    ASSERT_EQ(::mkdir(credentialDir.c_str(), 0700) == 0 || errno == EEXIST, true);
  }

  // Puts the credential files into a state with old key K and new key N.
  static void makeState(CredentialState::Kind kind) { testing::makeCredentialState(kind, keyK, keyN); }

  static CredentialState state() { return testing::readCredentialState(primaryPath, recoveryPath); }
  static std::vector<std::string> temporaries() {
    return testing::namesWithPrefix(credentialDir, ".teskd.identity-key-");
  }
  static Config config(const RecordingRunner& runner = {}, Bytes random = keyM) {
    Config c;
    c.Runner = runner.runner();
    c.Random = fixedRandom(std::move(random));
    return c;
  }
};

}  // namespace tesk::hostcred
