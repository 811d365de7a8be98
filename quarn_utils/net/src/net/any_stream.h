#pragma once

// A type-erased asynchronous byte stream.
//
// One `AnyStream` type carries every transport the agent uses: plain TCP, TLS over TCP, TCP to a
// proxy with a CONNECT tunnel (and TLS inside), TLS to a proxy with TLS inside the tunnel, and
// in-memory streams in tests. Beast's HTTP code and `websocket::stream<AnyStream>` are then
// compiled once for all of them, which keeps the compile cost of the network code small.
//
// It meets Asio's AsyncReadStream and AsyncWriteStream requirements; completion handlers keep
// their executor and cancellation slot. Like the streams it wraps, one read and one write may be
// outstanding at a time, and calls must not run concurrently (use one strand).

#include <array>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

namespace quarn::net {

namespace asio = boost::asio;
using boost::system::error_code;

// The first buffers (at most 16) of a caller's buffer sequence, in a fixed type that crosses the
// virtual call. The *_some operations may transfer less than the whole sequence, so dropping the
// tail only means the caller's loop goes round once more.
template <class Buffer>
class BufferList {
 public:
  static constexpr std::size_t kMax = 16;
  template <class Sequence>
  explicit BufferList(const Sequence& seq) {
    for (auto it = asio::buffer_sequence_begin(seq); it != asio::buffer_sequence_end(seq); ++it) {
      Buffer b(*it);
      if (b.size() == 0) continue;
      if (n_ == kMax) break;
      bufs_[n_++] = b;
    }
  }
  const Buffer* begin() const { return bufs_.data(); }
  const Buffer* end() const { return bufs_.data() + n_; }
  std::size_t count() const { return n_; }

 private:
  std::array<Buffer, kMax> bufs_{};
  std::size_t n_ = 0;
};
using MutableBufferList = BufferList<asio::mutable_buffer>;
using ConstBufferList = BufferList<asio::const_buffer>;

class AnyStream {
 public:
  using executor_type = asio::any_io_executor;
  using lowest_layer_type = AnyStream;  // for asio::ssl::stream<AnyStream>
  using IoHandler = asio::any_completion_handler<void(error_code, std::size_t)>;
  using ShutdownHandler = asio::any_completion_handler<void(error_code)>;

  // Asio 1.81's any_completion_handler asks the wrapped handler for its allocator again when the
  // operation's memory is released, which can be after the handler itself is gone (AddressSanitizer
  // reports it at shutdown). Bound to a stateless allocator, that late question reads nothing of
  // the handler; its executor and cancellation slot still come from the handler.
  template <class Handler>
  static auto with_stateless_allocator(Handler handler) {
    return asio::bind_allocator(std::allocator<void>(), std::move(handler));
  }

  // What a concrete transport provides.
  class Impl {
   public:
    virtual ~Impl() = default;
    virtual executor_type get_executor() = 0;
    virtual void read_some(const MutableBufferList& buffers, IoHandler handler) = 0;
    virtual void write_some(const ConstBufferList& buffers, IoHandler handler) = 0;
    // Graceful end: TLS close_notify (each TLS layer), then the TCP send side is shut down and
    // the socket closed.
    virtual void shutdown(ShutdownHandler handler) = 0;
    // Closes the socket underneath at once; pending operations complete with an error.
    virtual void close() = 0;
    virtual bool is_open() const = 0;
    // The TCP socket at the bottom, when there is one.
    virtual asio::ip::tcp::socket* tcp_socket() = 0;
  };

  AnyStream() = default;
  explicit AnyStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
  AnyStream(AnyStream&&) noexcept = default;
  AnyStream& operator=(AnyStream&&) noexcept = default;

  // Wraps any Asio stream (a socket, a Beast test stream, ...). The stream's lowest layer must
  // offer close(error_code&) and is_open().
  template <class Stream>
  static AnyStream wrap(Stream stream);
  static AnyStream from_tcp(asio::ip::tcp::socket socket) { return wrap(std::move(socket)); }

  explicit operator bool() const { return impl_ != nullptr; }
  executor_type get_executor() { return impl_->get_executor(); }
  AnyStream& lowest_layer() { return *this; }
  const AnyStream& lowest_layer() const { return *this; }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [](auto handler, Impl* impl, MutableBufferList list) {
          impl->read_some(list, IoHandler(with_stateless_allocator(std::move(handler))));
        },
        token, impl_.get(), MutableBufferList(buffers));
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [](auto handler, Impl* impl, ConstBufferList list) {
          impl->write_some(list, IoHandler(with_stateless_allocator(std::move(handler))));
        },
        token, impl_.get(), ConstBufferList(buffers));
  }

  // Graceful close (see Impl::shutdown); the websocket teardown uses it.
  template <class Token>
  auto async_shutdown(Token&& token) {
    return asio::async_initiate<Token, void(error_code)>(
        [](auto handler, Impl* impl) {
          impl->shutdown(ShutdownHandler(with_stateless_allocator(std::move(handler))));
        },
        token, impl_.get());
  }

  // Abortive close; pending operations complete with an error. Safe on an empty stream.
  void close() {
    if (impl_) impl_->close();
  }
  void close(error_code& ec) {
    ec = {};
    close();
  }
  bool is_open() const { return impl_ != nullptr && impl_->is_open(); }

  // True when the stream can carry another request: the socket is open, the peer has not closed
  // its side and nothing unexpected is waiting to be read. Used before reusing an idle
  // keep-alive connection.
  bool idle_healthy();

  Impl* impl() { return impl_.get(); }

 private:
  std::unique_ptr<Impl> impl_;
};

// Beast's websocket stream ends a connection through these (found by argument-dependent lookup).
void teardown(boost::beast::role_type role, AnyStream& stream, error_code& ec);
inline void beast_close_socket(AnyStream& stream) { stream.close(); }
template <class TeardownHandler>
void async_teardown(boost::beast::role_type /*role*/, AnyStream& stream,
                    TeardownHandler&& handler) {
  stream.async_shutdown(std::forward<TeardownHandler>(handler));
}

// ---- implementation ----

namespace detail {

template <class T>
T& lowest_of(T& s) {
  if constexpr (requires { s.next_layer(); }) {
    return lowest_of(s.next_layer());
  } else {
    return s;
  }
}

template <class Stream>
class WrappedStream final : public AnyStream::Impl {
 public:
  explicit WrappedStream(Stream s) : s_(std::move(s)) {}

  AnyStream::executor_type get_executor() override { return s_.get_executor(); }
  void read_some(const MutableBufferList& buffers, AnyStream::IoHandler handler) override {
    s_.async_read_some(buffers, std::move(handler));
  }
  void write_some(const ConstBufferList& buffers, AnyStream::IoHandler handler) override {
    s_.async_write_some(buffers, std::move(handler));
  }
  void shutdown(AnyStream::ShutdownHandler handler) override {
    error_code ec;
    auto& low = lowest_of(s_);
    if constexpr (requires { low.shutdown(asio::ip::tcp::socket::shutdown_send, ec); }) {
      low.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    }
    error_code ignored;
    low.close(ignored);
    asio::post(s_.get_executor(), asio::append(std::move(handler), error_code{}));
  }
  void close() override {
    error_code ignored;
    lowest_of(s_).close(ignored);
  }
  bool is_open() const override { return lowest_of(const_cast<Stream&>(s_)).is_open(); }
  asio::ip::tcp::socket* tcp_socket() override {
    auto& low = lowest_of(s_);
    if constexpr (std::is_same_v<std::decay_t<decltype(low)>, asio::ip::tcp::socket>) {
      return &low;
    } else {
      return nullptr;
    }
  }

 private:
  Stream s_;
};

}  // namespace detail

template <class Stream>
AnyStream AnyStream::wrap(Stream stream) {
  return AnyStream(std::make_unique<detail::WrappedStream<Stream>>(std::move(stream)));
}

}  // namespace quarn::net
