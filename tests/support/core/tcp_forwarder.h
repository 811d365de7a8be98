#pragma once

// A TCP forwarder on 127.0.0.1 that a test can take down and bring back on the same port: the
// agent talks to the forwarder, which copies bytes both ways to the real server. While it is down
// nothing listens on its port (connections are refused, as for a backend that is off), and the
// connections it carried are dropped.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace quarn::testing {

class TcpForwarder {
 public:
  // Picks a free port and starts listening (up) unless `start_up` is false.
  explicit TcpForwarder(std::uint16_t target_port, bool start_up = true);
  ~TcpForwarder();
  TcpForwarder(const TcpForwarder&) = delete;
  TcpForwarder& operator=(const TcpForwarder&) = delete;

  std::uint16_t port() const { return port_; }
  // Listens again on the same port. Throws std::runtime_error when the port cannot be bound.
  void up();
  // Stops listening and drops every forwarded connection.
  void down();

 private:
  struct Link;
  void accept_loop(int listener);

  std::uint16_t target_port_;
  std::uint16_t port_ = 0;
  std::mutex mu_;
  int listener_ = -1;
  std::thread acceptor_;
  std::vector<std::shared_ptr<Link>> links_;
};

}  // namespace quarn::testing
