/*
 * Tests the service-manager notifier: how `New` reads and removes `NOTIFY_SOCKET`, how
 * `validateAddress` checks an address, which datagrams `Ready` and `Stopping` send, and how sends
 * fail. `FakeManager` binds a nonblocking datagram socket at the address under test, so a test can
 * read back exactly what the notifier sent, or find that nothing arrived. Each test gets a fresh
 * temporary directory from the fixture. `TearDown` unsets the variable so that no test sees a
 * value left by another.
 */
#include "servicemanager/notifier.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/fd.hpp"

namespace tesk::servicemanager {
namespace {

using namespace std::chrono_literals;

// A datagram socket standing in for the service manager, at a path or (with
// a leading "@") an abstract name whose address length has no closing zero.
class FakeManager {
 public:
  // Binds at a filesystem path, or at an abstract name when the address starts with "@"; the
  // address is copied byte for byte, so a name holding a zero byte stays distinct.
  explicit FakeManager(const std::string& address) : address_(address) {
    fd_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, address.data(), address.size());
    // For "@abc" the length is offsetof(sun_path) + 4. The first byte is then zeroed below, so the
    // kernel sees the abstract name "abc" with no closing zero counted.
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
    if (address[0] == '@') {
      sa.sun_path[0] = '\0';
    } else {
      // A path address also counts its closing zero, which the zero-initialised `sa` already
      // holds.
      len += 1;
    }
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&sa), len), 0) << std::strerror(errno);
  }
  ~FakeManager() {
    // Abstract names leave no file behind, so only filesystem paths are removed.
    if (address_[0] == '/') (void)::unlink(address_.c_str());
  }

  // The next datagram, or nullopt when none is waiting.
  std::optional<std::string> receive() {
    char buf[256];
    const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
    // The socket is nonblocking, so an empty queue makes `recv` fail at once (`EAGAIN`) instead of
    // waiting; any failure reads as "nothing waiting".
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }
  int fd() const { return fd_.get(); }

 private:
  std::string address_;
  UniqueFd fd_;
};

// The pid keeps abstract names from clashing between test processes that run at the same time,
// since abstract names are not scoped to the temporary directory.
std::string uniqueAbstract(const std::string& tag) { return "@tesk-notifier-test-" + std::to_string(::getpid()) + "-" + tag; }

class NotifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/notifier_test.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    ::unsetenv("NOTIFY_SOCKET");
  }
  std::string dir_;
};

TEST_F(NotifierTest, NewTakesTheVariableOutOfTheEnvironment) {
  const std::string path = dir_ + "/notify";
  ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
  // `New` must both return the address and remove the variable, so that child processes do not
  // inherit it.
  auto n = New();
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(n->address, path);
  EXPECT_EQ(std::getenv("NOTIFY_SOCKET"), nullptr);

  // Unset or empty: a notifier that sends nothing and always succeeds.
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    // A null value leaves the variable unset, because the previous `New` already removed it; the
    // empty string covers a variable that is set but empty.
    if (value) ::setenv("NOTIFY_SOCKET", value, 1);
    auto none = New();
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->address.empty());
    EXPECT_EQ(std::getenv("NOTIFY_SOCKET"), nullptr);
    EXPECT_TRUE(none->Ready(Context::background()));
    EXPECT_TRUE(none->Stopping(Context::background()));
  }

  // Invalid: refused, and gone from the environment all the same.
  ::setenv("NOTIFY_SOCKET", "run/notify", 1);
  // A rejected value must still be removed from the environment.
  auto bad = New();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "NOTIFY_SOCKET must be an absolute or abstract Unix socket");
  EXPECT_EQ(std::getenv("NOTIFY_SOCKET"), nullptr);
}

TEST_F(NotifierTest, ValidateAddress) {
  const std::string ok = "";
  // An empty expected message means the address must be accepted. A path of "/" plus 106 bytes
  // (107 in all) passes, while "/" plus 107 bytes fails. The NUL case is built with an explicit
  // length of 7 so that the embedded zero is kept.
  const std::pair<std::string, std::string> cases[] = {
      {"/run/systemd/notify", ok},
      {"@sd-notify", ok},
      {"/" + std::string(106, 'a'), ok},
      {"@" + std::string(106, 'a'), ok},
      {"/" + std::string(107, 'a'), "NOTIFY_SOCKET exceeds 107 bytes"},
      {std::string("/run/\0x", 7), "NOTIFY_SOCKET contains a NUL byte"},
      {"@", "NOTIFY_SOCKET abstract name is empty"},
      {"run/notify", "NOTIFY_SOCKET must be an absolute or abstract Unix socket"},
      {"", "NOTIFY_SOCKET must be an absolute or abstract Unix socket"},
  };
  for (const auto& [value, want] : cases) {
    auto st = validateAddress(value);
    if (want.empty()) {
      EXPECT_TRUE(st) << value;
    } else {
      ASSERT_FALSE(st) << value;
      EXPECT_EQ(st.error().message(), want);
    }
  }
}

TEST_F(NotifierTest, SendsOneDatagramPerState) {
  // uniqueAbstract("") is the "@"-prefixed prefix. Adding 106 − its size + 1 'x' bytes makes the
  // whole address 107 bytes: "@" plus 106.
  const std::string addresses[] = {
      dir_ + "/notify",
      uniqueAbstract("a"),
      // The longest abstract name: 106 bytes after the "@".
      uniqueAbstract(std::string(106 - uniqueAbstract("").size() + 1, 'x')),
  };
  for (const auto& address : addresses) {
    ASSERT_TRUE(validateAddress(address)) << address;
    FakeManager manager(address);
    Notifier n{address};
    ASSERT_TRUE(n.Ready(Context::background())) << address;
    ASSERT_TRUE(n.Stopping(Context::background())) << address;
    EXPECT_EQ(manager.receive(), "READY=1");
    EXPECT_EQ(manager.receive(), "STOPPING=1");
    EXPECT_EQ(manager.receive(), std::nullopt);
  }
}

TEST_F(NotifierTest, AbstractNameLengthHasNoClosingZero) {
  // A listener bound to "name" plus a zero byte is a different abstract
  // address: nothing may arrive there.
  const std::string address = uniqueAbstract("z");
  // The listener's name ends in an extra zero byte, so the notifier's send, whose length does not
  // count a closing zero, has no peer and must fail.
  FakeManager withZero(address + std::string(1, '\0'));
  Notifier n{address};
  auto st = n.Ready(Context::background());
  ASSERT_FALSE(st);
  EXPECT_EQ(withZero.receive(), std::nullopt);
}

TEST_F(NotifierTest, Failures) {
  const std::string missing = dir_ + "/missing";
  Notifier n{missing};
  auto st = n.Ready(Context::background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "connect to service manager: dial unixgram " + missing + ": connect: no such file or directory");
  EXPECT_TRUE(st.error().hasErrno(ENOENT));

  // A cancelled context: nothing is sent.
  const std::string path = dir_ + "/notify";
  FakeManager manager(path);
  Notifier live{path};
  // Cancelling before the call must stop `Ready` before anything is connected or sent.
  auto [ctx, cancel] = Context::withCancel(Context::background());
  cancel();
  auto cancelled = live.Ready(ctx);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(), "connect to service manager: context canceled");
  EXPECT_TRUE(cancelled.error().is(errCanceled));
  EXPECT_EQ(manager.receive(), std::nullopt);

  // A null notifier or a null context is reported as an error rather than dereferenced.
  EXPECT_EQ(send(nullptr, &ctx, "READY=1").error().message(), "service-manager notifier is nil");
  EXPECT_EQ(send(&live, nullptr, "READY=1").error().message(), "service-manager notification context is nil");
  // Without an address the context is not even needed.
  Notifier none;
  // An empty address returns success before the context is checked, so a null context is accepted
  // here.
  EXPECT_TRUE(send(&none, nullptr, "READY=1"));
}

TEST_F(NotifierTest, AFullQueueIsWaitedOnForAtMostASecond) {
  const std::string path = dir_ + "/notify";
  FakeManager manager(path);
  Notifier n{path};
  // Fill the receiver's queue until a send would block.
  UniqueFd filler(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  // `connect` gets sizeof sa as the length, which relies on the path's closing zero copied just
  // above.
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::connect(filler.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa), 0);
  // The filler socket is nonblocking, so the loop ends when the receiver's queue is full and
  // `send` fails with `EAGAIN`.
  while (::send(filler.get(), "x", 1, 0) == 1) {
  }
  ASSERT_EQ(errno, EAGAIN);
  const auto start = Clock::now();
  auto st = n.Ready(Context::background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "send service-manager state: context deadline exceeded");
  // With the queue full, `Ready` waits for room until its deadline of about a second. The 900ms
  // lower bound shows it waited, and the loose 30s upper bound shows it gave up.
  EXPECT_GE(Clock::now() - start, 900ms);
  EXPECT_LT(Clock::now() - start, 30s);
}

}  // namespace
}  // namespace tesk::servicemanager
