// The floor of bench/daemon.sh's start-up figure: a service that does nothing
// but report readiness. Sends "READY=1" to the path in NOTIFY_SOCKET, waits
// for SIGTERM, sends "STOPPING=1" and exits 0. It uses only the C library;
// ready_floor is linked like tesknetd, ready_floor_shared with the shared
// C++ runtime that a default C++ build loads.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

int main() {
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  (void)sigprocmask(SIG_BLOCK, &term, nullptr);
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (path == nullptr || path[0] != '/' || std::strlen(path) >= sizeof(sockaddr_un::sun_path)) return 1;
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 1;
  if (::send(fd, "READY=1", 7, 0) != 7) return 1;
  int sig = 0;
  (void)sigwait(&term, &sig);
  const bool sent = ::send(fd, "STOPPING=1", 10, 0) == 10;
  (void)::close(fd);
  return sent ? 0 : 1;
}
