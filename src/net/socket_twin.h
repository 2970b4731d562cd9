#pragma once
// A second descriptor of an outbound client's socket, so that another thread can
// cut the client's exchange short: its connect and TLS handshake too, which the
// client runs under a lock of its own that its stop() waits for. Only the twin, a
// descriptor owned here, is ever touched: never the client's own, which the client
// may have closed and the system handed out again.

#include <mutex>

namespace quorlin {

class socket_twin {
 public:
  socket_twin() = default;
  ~socket_twin();
  socket_twin(const socket_twin&) = delete;
  socket_twin& operator=(const socket_twin&) = delete;

  // The client's new socket, from its socket options hook (before it connects):
  // the twin follows it from now on, and cuts it at once when a cut is in force.
  void adopt(int sock);
  // Ends the exchange on the socket at its next read, write or wait, connecting and
  // handshaking included; a socket adopted later is cut too, until clear_cut().
  void cut();
  // A later socket is no longer cut.
  void clear_cut();
  // Lets go of the twin: the client's socket went with its client.
  void release();

 private:
  std::mutex lock_;  // a leaf: nothing else is locked or called while it is held
  int twin_ = -1;    // guarded by lock_
  bool cut_ = false;  // guarded by lock_
};

}  // namespace quorlin
