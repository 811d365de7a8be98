#include "net/any_stream.h"

#include <boost/asio/ip/tcp.hpp>

namespace quarn::net {

using tcp = asio::ip::tcp;

bool AnyStream::idle_healthy() {
  if (!impl_ || !impl_->is_open()) return false;
  tcp::socket* s = impl_->tcp_socket();
  if (s == nullptr) return true;  // in-memory streams have nothing to probe
  error_code ec;
  s->non_blocking(true, ec);
  if (ec) return false;
  char probe;
  const std::size_t n = s->receive(asio::buffer(&probe, 1), tcp::socket::message_peek, ec);
  error_code ignored;
  s->non_blocking(false, ignored);
  // Healthy only when a read would block: no end of stream, no error, no stray bytes (a TLS
  // close_notify or an unsolicited answer means the server has moved on).
  return ec == asio::error::would_block && n == 0;
}

void teardown(boost::beast::role_type, AnyStream& stream, error_code& ec) {
  ec = {};
  stream.close();
}

}  // namespace quarn::net
