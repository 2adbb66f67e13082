// Child processes bound to a context.
//
// The program is started by absolute path, without a shell and without a
// search path, with the caller's environment. It is killed (SIGKILL) and
// reaped when the context ends while it runs, and never started when the
// context has already ended. No descriptor but its standard streams reaches
// the child.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace tesk {

// Receives a child's output as it is read.
class OutputSink {
 public:
  virtual ~OutputSink() = default;
  // A failure stops the copying; the run then reports it unless the child
  // itself failed.
  virtual Status write(std::span<const uint8_t> data) = 0;
};

// Collects everything into one byte buffer.
class BufferSink final : public OutputSink {
 public:
  Status write(std::span<const uint8_t> data) override {
    bytes.insert(bytes.end(), data.begin(), data.end());
    return {};
  }
  std::vector<uint8_t> bytes;
};

enum class StderrMode {
  Discard,       // /dev/null
  SameAsStdout,  // one pipe: both streams reach stdoutSink in the order written
};

struct RunOptions {
  // Bytes fed to standard input, which is then closed; none: /dev/null.
  std::optional<std::span<const uint8_t>> input;
  // Standard output; nullptr discards it.
  OutputSink* stdoutSink = nullptr;
  StderrMode stderrMode = StderrMode::Discard;
};

// Runs path with argv[0] = path and then args, and waits for it to end.
// Errors:
//   context ended before start or while running: the context's error
//     (errCanceled / errDeadlineExceeded), the child killed and reaped;
//   start failure: "fork/exec <path>: <cause>" with the errno;
//   exit status n != 0: "exit status <n>";
//   killed by a signal: "signal: <name>" (e.g. "signal: killed").
Status runProcess(const Context& ctx, const std::string& path, const std::vector<std::string>& args,
                  const RunOptions& options = {});

// What a child printed, and how its run ended (the error of runProcess).
struct ProcessOutput {
  std::vector<uint8_t> bytes;
  Status status;
  std::string text() const { return std::string(bytes.begin(), bytes.end()); }
};

// Runs like runProcess with standard output, and standard error too unless
// stderrMode says Discard, collected in the order written; the output is kept
// whether or not the run failed.
ProcessOutput runProcessOutput(const Context& ctx, const std::string& path, const std::vector<std::string>& args,
                               StderrMode stderrMode = StderrMode::SameAsStdout,
                               std::optional<std::span<const uint8_t>> input = std::nullopt);

}  // namespace tesk
