#include "base/process.hpp"

#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

namespace tesk {
namespace {

using namespace std::chrono_literals;

const std::string kSh = "/bin/sh";

std::span<const uint8_t> bytesOf(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The descriptors open in this process.
std::set<int> openFds() {
  std::set<int> fds;
  DIR* d = ::opendir("/proc/self/fd");
  const int own = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd != own) fds.insert(fd);
  }
  ::closedir(d);
  return fds;
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/process_test.XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(ProcessTest, ReportsHowTheChildEnded) {
  struct Case {
    std::string script;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {"exit 0", ""},
      {"exit 3", "exit status 3"},
      {"exit 255", "exit status 255"},
      {"kill -TERM $$", "signal: terminated"},
      {"kill -KILL $$", "signal: killed"},
  };
  for (const auto& c : cases) {
    auto st = runProcess(Context::background(), kSh, {"-c", c.script});
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.script << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.script;
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
}

TEST(ProcessTest, ArgumentsReachTheChildUntouched) {
  // No shell between: quotes, spaces, globs and an empty argument arrive as given.
  const std::vector<std::string> args = {"-c", "printf '<%s>' \"$@\"", "sh", "a b", "*", "", "$HOME", "'q'"};
  auto out = runProcessOutput(Context::background(), kSh, args);
  ASSERT_TRUE(out.status) << out.status.error().message();
  EXPECT_EQ(out.text(), "<a b><*><><$HOME><'q'>");
}

TEST(ProcessTest, LargeInputAndOutputDoNotDeadlock) {
  // Far more than a pipe holds in both directions at once.
  std::string input(4 << 20, '\0');
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>(i * 7 + i / 251);
  auto out = runProcessOutput(Context::background(), "/bin/cat", {}, StderrMode::Discard, bytesOf(input));
  ASSERT_TRUE(out.status) << out.status.error().message();
  EXPECT_TRUE(out.text() == input);
}

TEST(ProcessTest, InputStreams) {
  // Without input the child reads the null device: an immediate end of file.
  auto none = runProcessOutput(Context::background(), "/bin/cat", {});
  ASSERT_TRUE(none.status);
  EXPECT_TRUE(none.bytes.empty());
  // Empty input: a closed pipe.
  auto empty = runProcessOutput(Context::background(), "/bin/cat", {}, StderrMode::Discard, bytesOf(""));
  ASSERT_TRUE(empty.status);
  EXPECT_TRUE(empty.bytes.empty());
  // A child that stops reading early: no SIGPIPE here, no error.
  const std::string big(1 << 20, 'x');
  auto head = runProcessOutput(Context::background(), "/usr/bin/head", {"-c", "3"}, StderrMode::Discard, bytesOf(big));
  ASSERT_TRUE(head.status) << head.status.error().message();
  EXPECT_EQ(head.text(), "xxx");
}

TEST(ProcessTest, CombinedOutputKeepsTheOrderWritten) {
  const std::vector<std::string> args = {"-c", "echo one; echo two >&2; echo three; echo four >&2"};
  auto both = runProcessOutput(Context::background(), kSh, args, StderrMode::SameAsStdout);
  ASSERT_TRUE(both.status);
  EXPECT_EQ(both.text(), "one\ntwo\nthree\nfour\n");
  auto outOnly = runProcessOutput(Context::background(), kSh, args, StderrMode::Discard);
  ASSERT_TRUE(outOnly.status);
  EXPECT_EQ(outOnly.text(), "one\nthree\n");
  // Output is kept when the child fails.
  auto failed = runProcessOutput(Context::background(), kSh, {"-c", "echo bad >&2; exit 1"});
  ASSERT_FALSE(failed.status);
  EXPECT_EQ(failed.status.error().message(), "exit status 1");
  EXPECT_EQ(failed.text(), "bad\n");
}

TEST(ProcessTest, DeadlineKillsARunningChild) {
  TempDir dir;
  const std::string pidFile = dir.path() + "/pid";
  auto [ctx, cancel] = Context::withTimeout(Context::background(), 300ms);
  const auto start = Clock::now();
  auto st = runProcess(ctx, kSh, {"-c", "echo $$ > " + pidFile + "; exec sleep 60"});
  const auto took = Clock::now() - start;
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(errDeadlineExceeded)) << st.error().message();
  EXPECT_LT(took, 30s);  // killed, not waited out
  // Killed and reaped: the pid no longer names a process of ours.
  std::string pid;
  {
    FILE* f = std::fopen(pidFile.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char buf[32] = {};
    ASSERT_NE(std::fgets(buf, sizeof buf, f), nullptr);
    std::fclose(f);
    pid = buf;
  }
  EXPECT_NE(::kill(std::stoi(pid), 0), 0);
}

TEST(ProcessTest, CancelFromAnotherThreadKillsTheChild) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(100ms);
    c();
  });
  BufferSink sink;
  RunOptions opts;
  opts.stdoutSink = &sink;
  auto st = runProcess(ctx, kSh, {"-c", "echo started; exec sleep 60"}, opts);
  t.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(errCanceled));
}

TEST(ProcessTest, EndedContextStartsNothing) {
  TempDir dir;
  const std::string marker = dir.path() + "/ran";
  auto [ctx, cancel] = Context::withCancel(Context::background());
  cancel();
  auto st = runProcess(ctx, kSh, {"-c", "touch " + marker});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(errCanceled));
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(ProcessTest, StartFailures) {
  auto missing = runProcess(Context::background(), "/nonexistent/tool", {"x"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "fork/exec /nonexistent/tool: no such file or directory");
  EXPECT_TRUE(missing.error().hasErrno(ENOENT));

  TempDir dir;
  const std::string notExec = dir.path() + "/data";
  FILE* f = std::fopen(notExec.c_str(), "w");
  std::fclose(f);
  ::chmod(notExec.c_str(), 0644);
  auto denied = runProcess(Context::background(), notExec, {});
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().message(), "fork/exec " + notExec + ": permission denied");

  // No search path: a bare name is never looked up.
  auto relative = runProcess(Context::background(), "sh", {"-c", "exit 0"});
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().message(), "fork/exec sh: program path must be absolute");

  // An argument cannot be cut short by a zero byte.
  auto nul = runProcess(Context::background(), kSh, {"-c", std::string("exit 0\0exit 1", 13)});
  ASSERT_FALSE(nul);
  EXPECT_TRUE(nul.error().hasErrno(EINVAL));
}

TEST(ProcessTest, OnlyTheStandardStreamsReachTheChild) {
  // A descriptor opened without close-on-exec must still stay here.
  int leaky[2];
  ASSERT_EQ(::pipe(leaky), 0);
  const auto before = openFds();
  // ls lists its own descriptors: the three streams and 3, its handle on the directory.
  auto out = runProcessOutput(Context::background(), "/bin/ls", {"/proc/self/fd"});
  ASSERT_TRUE(out.status) << out.status.error().message();
  EXPECT_EQ(out.text(), "0\n1\n2\n3\n");
  // And nothing the run opened stays open here, on success or failure.
  (void)runProcessOutput(Context::background(), kSh, {"-c", "exit 4"}, StderrMode::Discard, bytesOf("in"));
  (void)runProcess(Context::background(), "/nonexistent", {});
  {
    auto [ctx, cancel] = Context::withTimeout(Context::background(), 50ms);
    (void)runProcessOutput(ctx, kSh, {"-c", "exec sleep 60"});
  }
  EXPECT_EQ(openFds(), before);
  ::close(leaky[0]);
  ::close(leaky[1]);
}

TEST(ProcessTest, ChildStartsWithDefaultSignalHandling) {
  // Ignored and blocked signals here are neither ignored nor blocked there.
  struct sigaction ign {};
  struct sigaction old {};
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ign, &old), 0);
  sigset_t term, oldMask;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, &oldMask), 0);
  auto pipe = runProcess(Context::background(), kSh, {"-c", "kill -PIPE $$; exit 0"});
  auto termed = runProcess(Context::background(), kSh, {"-c", "kill -TERM $$; exit 0"});
  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGPIPE, &old, nullptr);
  ASSERT_FALSE(pipe);
  EXPECT_EQ(pipe.error().message(), "signal: broken pipe");
  ASSERT_FALSE(termed);
  EXPECT_EQ(termed.error().message(), "signal: terminated");
}

TEST(ProcessTest, GrandchildHoldingOutputDoesNotHangPastTheContext) {
  // The child exits at once; a background grandchild keeps the pipe open.
  auto [ctx, cancel] = Context::withTimeout(Context::background(), 300ms);
  auto out = runProcessOutput(ctx, kSh, {"-c", "sleep 60 & echo $!"});
  ASSERT_FALSE(out.status);
  EXPECT_TRUE(out.status.error().is(errDeadlineExceeded));
  const int grandchild = std::atoi(out.text().c_str());
  ASSERT_GT(grandchild, 0);
  (void)::kill(grandchild, SIGKILL);
}

TEST(ProcessTest, ChildReapedElsewhereIsAnErrorNotAHang) {
  // With SIGCHLD ignored the kernel reaps children itself: the status is lost.
  struct sigaction ign {};
  struct sigaction old {};
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGCHLD, &ign, &old), 0);
  auto st = runProcess(Context::background(), kSh, {"-c", "exit 0"});
  ::sigaction(SIGCHLD, &old, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "wait: no child processes");
}

class FailingSink final : public OutputSink {
 public:
  Status write(std::span<const uint8_t> data) override {
    seen += data.size();
    return fail(Error("sink full"));
  }
  size_t seen = 0;
};

TEST(ProcessTest, SinkFailure) {
  // The child still runs to its end (its output drained), then the sink's error is reported...
  FailingSink sink;
  RunOptions opts;
  opts.stdoutSink = &sink;
  auto st = runProcess(Context::background(), kSh, {"-c", "head -c 300000 /dev/zero"}, opts);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "sink full");
  EXPECT_GT(sink.seen, 0u);
  // ...unless the child failed itself.
  FailingSink sink2;
  opts.stdoutSink = &sink2;
  auto failed = runProcess(Context::background(), kSh, {"-c", "echo x; exit 2"}, opts);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "exit status 2");
}

}  // namespace
}  // namespace tesk
