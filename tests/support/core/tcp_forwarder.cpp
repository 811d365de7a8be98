/*
 * Forwards TCP connections from a fixed loopback port to `target_port_`, with one acceptor thread
 * and one pump thread for each accepted connection. The constructor reserves a port by binding
 * port 0 and closing it, so that `up()` can bind that same number again later. `up()` opens a
 * listener and starts `accept_loop`. `down()` shuts the listener, which ends the loop, then shuts
 * each link's sockets so its pump returns, and joins them through `Link`'s destructor. `mu_`
 * guards `listener_`, `acceptor_` and `links_`, which the caller and the acceptor thread share.
 */
#include "support/core/tcp_forwarder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace quarn::testing {

namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

// Returns a listening socket and writes the port actually bound to `*bound`, which differs from
// `port` only when 0 was asked; on failure it closes the socket and throws std::runtime_error.
int listen_on(std::uint16_t port, std::uint16_t* bound) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
  // SO_REUSEADDR lets `up()` bind the port again while connections from an earlier listener still
  // linger in TIME_WAIT.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = loopback(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    // errno is saved first because close() may overwrite it.
    const int err = errno;
    ::close(fd);
    throw std::runtime_error("cannot listen on port " + std::to_string(port) + ": " +
                             std::strerror(err));
  }
  // Reads back the port the kernel picked when `port` was 0.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *bound = ntohs(addr.sin_port);
  return fd;
}

// Copies what one side sends to the other until either side ends.
void pump(int a, int b) {
  // One buffer serves both directions, since they are handled in turn on this single thread.
  char buffer[16384];
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  for (;;) {
    // No timeout: the pump waits until data, a hangup or a shutdown from drop(); EINTR just
    // retries.
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      // POLLHUP and POLLERR also lead to recv, which then returns 0 or -1 and ends the pump.
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
      // 0 is an orderly close and a negative value an error; either ends both directions.
      if (n <= 0) return;
      const int to = i == 0 ? b : a;
      // send may write only part of the data, so it loops until all n bytes are out; MSG_NOSIGNAL
      // turns a closed peer into an error rather than SIGPIPE.
      for (ssize_t sent = 0; sent < n;) {
        const ssize_t w =
            ::send(to, buffer + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
        if (w <= 0) return;
        sent += w;
      }
    }
  }
}

}  // namespace

// Owns both sockets and the pump thread. drop() only shuts the sockets, which wakes the pump; the
// destructor joins before closing, so the pump never touches a closed descriptor.
struct TcpForwarder::Link {
  int client = -1;
  int server = -1;
  std::thread thread;
  void drop() {
    ::shutdown(client, SHUT_RDWR);
    ::shutdown(server, SHUT_RDWR);
  }
  ~Link() {
    if (thread.joinable()) thread.join();
    ::close(client);
    ::close(server);
  }
};

TcpForwarder::TcpForwarder(std::uint16_t target_port, bool start_up) : target_port_(target_port) {
  // Reserve a port now so that it stays the same across down() and up().
  const int fd = listen_on(0, &port_);
  ::close(fd);
  if (start_up) up();
}

TcpForwarder::~TcpForwarder() { down(); }

void TcpForwarder::up() {
  std::lock_guard<std::mutex> lock(mu_);
  // Calling up() while already listening does nothing.
  if (listener_ >= 0) return;
  std::uint16_t bound = 0;
  listener_ = listen_on(port_, &bound);
  // The listener is captured by value, so the loop keeps its own copy after down() sets
  // `listener_` to -1.
  acceptor_ = std::thread([this, fd = listener_] { accept_loop(fd); });
}

// State is moved out under the lock and joined outside it, because accept_loop takes `mu_` to add
// links and would otherwise block on it forever.
void TcpForwarder::down() {
  std::vector<std::shared_ptr<Link>> links;
  std::thread acceptor;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (listener_ >= 0) {
      ::shutdown(listener_, SHUT_RDWR);
      ::close(listener_);
      listener_ = -1;
    }
    acceptor = std::move(acceptor_);
    links.swap(links_);
  }
  if (acceptor.joinable()) acceptor.join();
  for (auto& link : links) link->drop();
  links.clear();  // joins the pumps
}

// Each accepted client gets a fresh connection to the target; when that connect fails the client
// is closed at once, as a refused backend would look, and the loop goes on.
void TcpForwarder::accept_loop(int listener) {
  for (;;) {
    const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR) continue;
      return;  // the listener was shut down
    }
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(target_port_);
    if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(client);
      if (server >= 0) ::close(server);
      continue;
    }
    auto link = std::make_shared<Link>();
    link->client = client;
    link->server = server;
    link->thread = std::thread([client, server] {
      pump(client, server);
      // One side ended: the other learns it too.
      ::shutdown(client, SHUT_RDWR);
      ::shutdown(server, SHUT_RDWR);
    });
    // The lock is taken only for the push, never while accept blocks.
    std::lock_guard<std::mutex> lock(mu_);
    links_.push_back(std::move(link));
  }
}

}  // namespace quarn::testing
