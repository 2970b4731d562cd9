#include "net/socket_twin.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quorlin {

socket_twin::~socket_twin() { release(); }

void socket_twin::adopt(int sock) {
  std::lock_guard<std::mutex> guard(lock_);
  if (twin_ >= 0) close(twin_);
  twin_ = fcntl(sock, F_DUPFD_CLOEXEC, 0);
  // A connect that has not begun yet fails at once.
  if (cut_ && twin_ >= 0) shutdown(twin_, SHUT_RDWR);
}

void socket_twin::cut() {
  std::lock_guard<std::mutex> guard(lock_);
  cut_ = true;
  // Wakes a wait for the connect, the handshake or the reply; a socket still
  // connecting is disconnected.
  if (twin_ >= 0) shutdown(twin_, SHUT_RDWR);
}

void socket_twin::clear_cut() {
  std::lock_guard<std::mutex> guard(lock_);
  cut_ = false;
}

void socket_twin::release() {
  std::lock_guard<std::mutex> guard(lock_);
  if (twin_ >= 0) close(twin_);
  twin_ = -1;
}

}  // namespace quorlin
