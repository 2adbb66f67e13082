// The daemon's listening Unix socket, owning its path in the file system.
//
// Before binding, the socket's directory is created if needed and must not be
// writable by group or others; a socket file nobody answers on is cleared,
// and a live one makes the start fail. The socket file gets mode 0660. Close
// removes the path only while it still names this socket.
//
// Note: this namespace shadows ::socket; call the system function as ::socket.
#pragma once

#include <sys/stat.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.hpp"
#include "base/fd.hpp"

namespace tesk::socket {

// Accept on a listener that has been closed.
inline constexpr ErrorKind errListenerClosed{"use of closed network connection"};

// A listener's local address: the network kind ("unix", "unixpacket") and the path.
struct Addr {
  std::string network;
  std::string name;
};

class Listener {
 public:
  virtual ~Listener() = default;
  // Waits for one connection and returns it (close-on-exec, blocking). Fails
  // with errListenerClosed once Close has started, also while waiting.
  virtual Result<UniqueFd> Accept() = 0;
  virtual Addr LocalAddr() const = 0;
  virtual Status Close() = 0;
};

class ownedListener final : public Listener {
 public:
  ownedListener(UniqueFd fd, UniqueFd wake, std::string network, std::string path, struct stat info);
  ownedListener(const ownedListener&) = delete;
  ownedListener& operator=(const ownedListener&) = delete;
  // Closes (result ignored) if Close was never called.
  ~ownedListener() override;

  Result<UniqueFd> Accept() override;
  Addr LocalAddr() const override { return {network_, path}; }
  // Runs once: closes the socket and removes the path if it still names this
  // socket's file. Any later or concurrent call waits for the first to finish
  // and then succeeds.
  Status Close() override;

  // The path exactly as given to listen, and its file status right after binding.
  const std::string path;
  const struct stat info;

 private:
  Error closedError() const;

  const std::string network_;
  // Guards fd_ against being closed (and its number reused) while an Accept
  // still polls it: Close wakes the waiters through wake_ and waits until
  // busy_ drops to zero.
  std::mutex mu_;
  std::condition_variable idle_;
  int busy_ = 0;
  bool closing_ = false;
  UniqueFd fd_;
  UniqueFd wake_;
  // The run-once guard of Close.
  std::mutex once_;
  bool closed_ = false;
};

// A sequenced-packet ("unixpacket") listener at path.
Result<std::unique_ptr<ownedListener>> ListenPacket(const std::string& path);
// A listener of the given network kind ("unix" or "unixpacket") at path.
Result<std::unique_ptr<ownedListener>> listen(const std::string& path, const std::string& network);
// Creates dir (and parents) with mode 0750 if missing; it must be a real
// directory that neither group nor others may write.
Status ensureSocketDir(const std::string& dir);
// Removes a socket file at path that nobody answers on within 200 ms.
Status clearStaleSocket(const std::string& path, const std::string& network);

}  // namespace tesk::socket
