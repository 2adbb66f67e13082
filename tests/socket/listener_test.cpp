/*
 * Tests `ListenPacket` and `listen`, which create a Unix listening socket at an absolute path,
 * along with the listener's `Accept` and `Close`. The tests cover directory creation and
 * permission checks, refusal of links and non-socket files, replacement of stale sockets, refusal
 * when a live listener already holds the path, and cleanup on `Close` or destruction. Each test
 * works under its own temporary root, with the socket at `run/tesknetd/tesknetd.sock` inside it.
 * The helpers bind or connect raw sockets so the tests can set up what is already at the path
 * before the listener is made.
 */
#include "socket/listener.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace tesk::socket {
namespace {

using namespace std::chrono_literals;

// The path must fit in sun_path together with its closing zero; these tests use short temporary
// paths.
sockaddr_un addrOf(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  return sa;
}

// A socket bound at path; listening when listen is set. The file stays when it closes.
UniqueFd boundSocket(const std::string& path, int type, bool listening) {
  // Closing the returned socket leaves its file on disk, which is how the tests build a stale
  // socket.
  UniqueFd fd(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
  const auto sa = addrOf(path);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa), 0) << std::strerror(errno);
  if (listening) {
    EXPECT_EQ(::listen(fd.get(), 4), 0);
  }
  return fd;
}

UniqueFd connectTo(const std::string& path, int type) {
  UniqueFd fd(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
  const auto sa = addrOf(path);
  // On failure this returns an empty fd, so callers can test the result for truth instead of
  // checking errno.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return UniqueFd();
  return fd;
}

struct stat lstatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// `lstat` is used so that a dangling symlink still counts as present.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/listener_test.XXXXXX";
    root_ = ::mkdtemp(tmpl);
    // Neither `run` nor `run/tesknetd` exists yet, so tests that skip `makeDir` exercise directory
    // creation.
    dir_ = root_ + "/run/tesknetd";
    sock_ = dir_ + "/tesknetd.sock";
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  void makeDir(mode_t mode) {
    std::filesystem::create_directories(dir_);
    ASSERT_EQ(::chmod(dir_.c_str(), mode), 0);
  }

  std::string root_, dir_, sock_;
};

TEST_F(ListenerTest, ListensWithOwnedModesAndAccepts) {
  // With mask 022, 0750 & ~022 stays 0750. This pins the expected directory modes; the old mask is
  // restored right after.
  const mode_t oldMask = ::umask(022);
  auto l = ListenPacket(sock_);
  ::umask(oldMask);
  ASSERT_TRUE(l) << l.error().message();
  // Missing directories are made with 0750 less the creation mask.
  EXPECT_EQ(lstatOf(dir_).st_mode & 07777, 0750u);
  EXPECT_EQ(lstatOf(root_ + "/run").st_mode & 07777, 0750u);
  const auto st = lstatOf(sock_);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ((*l)->path, sock_);
  EXPECT_EQ((*l)->info.st_ino, st.st_ino);
  EXPECT_EQ((*l)->LocalAddr().network, "unixpacket");
  EXPECT_EQ((*l)->LocalAddr().name, sock_);

  // A packet client gets through; its packet boundaries hold.
  auto client = connectTo(sock_, SOCK_SEQPACKET);
  ASSERT_TRUE(client);
  auto conn = (*l)->Accept();
  ASSERT_TRUE(conn) << conn.error().message();
  ASSERT_EQ(::send(client.get(), "hello", 5, 0), 5);
  char buf[16];
  EXPECT_EQ(::recv(conn->get(), buf, sizeof buf, 0), 5);
  EXPECT_TRUE(::fcntl(conn->get(), F_GETFD) & FD_CLOEXEC);

  // `Close` must remove the socket file it created.
  ASSERT_TRUE((*l)->Close());
  EXPECT_FALSE(exists(sock_));
}

TEST_F(ListenerTest, RefusesRelativePaths) {
  // Each relative path must be refused before anything is created; the check after the loop shows
  // that no `run` directory appeared.
  for (const std::string p : {"", "run/tesknetd.sock", "./x.sock"}) {
    auto l = ListenPacket(p);
    ASSERT_FALSE(l) << p;
    EXPECT_EQ(l.error().message(), "socket path must be absolute");
  }
  EXPECT_FALSE(exists("run"));
}

TEST_F(ListenerTest, DirectoryChecks) {
  struct Case {
    mode_t mode;
    std::string error;
  };
  // An empty error means the mode is accepted. 0775 has the group write bit (020) and 0757 the
  // other write bit (002). For 01777 the message shows 0777, because only the permission bits are
  // reported.
  const Case cases[] = {
      {0700, ""},
      {0755, ""},
      {0775, "socket directory permissions 0775 permit writes by group or others"},
      {0757, "socket directory permissions 0757 permit writes by group or others"},
      {01777, "socket directory permissions 0777 permit writes by group or others"},
  };
  for (const auto& c : cases) {
    // The same directory is reused and only its mode changes. A listener accepted in one case is
    // dropped at the end of that iteration, before the next case runs.
    makeDir(c.mode);
    auto l = ListenPacket(sock_);
    if (c.error.empty()) {
      EXPECT_TRUE(l) << std::oct << c.mode << ": " << l.error().message();
    } else {
      ASSERT_FALSE(l) << std::oct << c.mode;
      EXPECT_EQ(l.error().message(), c.error);
      EXPECT_FALSE(exists(sock_));
    }
  }
}

TEST_F(ListenerTest, DirectoryMustNotBeALinkOrAFile) {
  const std::string real = root_ + "/real";
  ASSERT_EQ(::mkdir(real.c_str(), 0750), 0);
  ASSERT_EQ(::mkdir((root_ + "/run").c_str(), 0750), 0);
  // `run/tesknetd` is made a symlink to a real directory; the listener must refuse it rather than
  // follow it.
  ASSERT_EQ(::symlink(real.c_str(), dir_.c_str()), 0);
  auto l = ListenPacket(sock_);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().message(), "socket parent must be a directory, not a link");
  EXPECT_FALSE(exists(real + "/tesknetd.sock"));

  // A file where a directory belongs cannot be created over.
  ASSERT_EQ(::unlink(dir_.c_str()), 0);
  // A regular file now stands where the directory belongs, so creating the directory fails with
  // "not a directory".
  std::ofstream(dir_) << "x";
  auto f = ListenPacket(sock_);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(), "creating socket directory: mkdir " + dir_ + ": not a directory");
}

TEST_F(ListenerTest, SomethingElseAtThePathIsKept) {
  makeDir(0750);
  // A regular file at the socket path must be neither removed nor overwritten.
  std::ofstream(sock_) << "precious";
  auto l = ListenPacket(sock_);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().message(), "socket path exists and is not a unix socket");
  EXPECT_TRUE(S_ISREG(lstatOf(sock_).st_mode));

  ASSERT_EQ(::unlink(sock_.c_str()), 0);
  ASSERT_EQ(::symlink("/nonexistent", sock_.c_str()), 0);
  auto link = ListenPacket(sock_);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().message(), "socket path exists and is not a unix socket");
  EXPECT_TRUE(S_ISLNK(lstatOf(sock_).st_mode));
}

TEST_F(ListenerTest, StaleSocketsAreReplaced) {
  makeDir(0750);
  struct Case {
    const char* what;
    int type;
    bool listening;
  };
  // Nobody behind it; bound but not listening; listening with another socket type.
  const Case cases[] = {{"dead", SOCK_SEQPACKET, false}, {"not listening", SOCK_SEQPACKET, false},
                        {"stream", SOCK_STREAM, true}};
  for (const auto& c : cases) {
    // "dead" closes its only socket. "not listening" keeps its fd bound but not listening.
    // "stream" listens with another socket type. In each case a packet client cannot connect, so
    // the path is treated as stale.
    UniqueFd old = boundSocket(sock_, c.type, c.listening);
    // Only the "dead" case closes the old socket; the others keep it open until the iteration
    // ends.
    if (std::string(c.what) == "dead") old.reset();
    auto l = ListenPacket(sock_);
    ASSERT_TRUE(l) << c.what << ": " << l.error().message();
    // The path now leads to the new listener.
    auto client = connectTo(sock_, SOCK_SEQPACKET);
    EXPECT_TRUE(client) << c.what;
    EXPECT_TRUE((*l)->Accept()) << c.what;
    ASSERT_TRUE((*l)->Close());
  }
}

TEST_F(ListenerTest, LiveSocketIsRefusedAndKept) {
  makeDir(0750);
  auto first = ListenPacket(sock_);
  ASSERT_TRUE(first);
  auto second = ListenPacket(sock_);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "another teskd instance is already listening");
  // The inode check shows that the refused attempt left the first listener's socket file in place.
  EXPECT_EQ(lstatOf(sock_).st_ino, (*first)->info.st_ino);
  // The first still serves.
  auto client = connectTo(sock_, SOCK_SEQPACKET);
  EXPECT_TRUE(client);
  EXPECT_TRUE((*first)->Accept());
}

TEST_F(ListenerTest, CloseRunsOnce) {
  auto l = ListenPacket(sock_);
  ASSERT_TRUE(l);
  ASSERT_TRUE((*l)->Close());
  EXPECT_FALSE(exists(sock_));
  // A new socket at the path is not ours to remove on a second Close.
  UniqueFd other = boundSocket(sock_, SOCK_SEQPACKET, true);
  EXPECT_TRUE((*l)->Close());
  EXPECT_TRUE(exists(sock_));
  auto again = (*l)->Accept();
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(errListenerClosed));
}

TEST_F(ListenerTest, ReplacedPathIsLeftAlone) {
  auto l = ListenPacket(sock_);
  ASSERT_TRUE(l);
  // The path is replaced by a regular file; `Close` must leave that file alone and still report
  // success.
  ASSERT_EQ(::unlink(sock_.c_str()), 0);
  std::ofstream(sock_) << "someone else's";
  EXPECT_TRUE((*l)->Close());
  EXPECT_TRUE(S_ISREG(lstatOf(sock_).st_mode));
  // A path that is gone is fine too.
  ASSERT_EQ(::unlink(sock_.c_str()), 0);
  auto l2 = ListenPacket(sock_);
  ASSERT_TRUE(l2);
  ASSERT_EQ(::unlink(sock_.c_str()), 0);
  EXPECT_TRUE((*l2)->Close());
}

TEST_F(ListenerTest, ConcurrentCloseWakesAPendingAccept) {
  auto l = ListenPacket(sock_);
  ASSERT_TRUE(l);
  // A raw pointer lets the threads share the listener while `l` keeps ownership.
  ownedListener* listener = l->get();
  std::optional<Result<UniqueFd>> accepted;
  std::thread acceptor([&] { accepted.emplace(listener->Accept()); });
  // The pause gives the acceptor time to block in `Accept` before the closes start. It is a delay,
  // not a guarantee.
  std::this_thread::sleep_for(50ms);
  Status r1, r2;
  std::thread c1([&] { r1 = listener->Close(); });
  std::thread c2([&] { r2 = listener->Close(); });
  c1.join();
  c2.join();
  acceptor.join();
  EXPECT_TRUE(r1);
  EXPECT_TRUE(r2);
  ASSERT_TRUE(accepted.has_value());
  ASSERT_FALSE(*accepted);
  EXPECT_TRUE(accepted->error().is(errListenerClosed));
  // Both concurrent `Close` calls succeed. The blocked `Accept` is woken with the closed-listener
  // error, and the socket file is removed once.
  EXPECT_EQ(accepted->error().message(), "accept unixpacket " + sock_ + ": use of closed network connection");
  EXPECT_FALSE(exists(sock_));
}

TEST_F(ListenerTest, DestructionClosesAndRemoves) {
  {
    // `listen` with "unix" gives a stream listener, so the client connects with `SOCK_STREAM`.
    // Leaving the scope destroys the listener, which must remove the file.
    auto l = listen(sock_, "unix");
    ASSERT_TRUE(l);
    EXPECT_EQ((*l)->LocalAddr().network, "unix");
    EXPECT_TRUE(connectTo(sock_, SOCK_STREAM));
  }
  EXPECT_FALSE(exists(sock_));
}

}  // namespace
}  // namespace tesk::socket
