// AnyStream: the type-erased stream over in-memory sockets carries bytes both ways, and a
// cancellation reaches the real operation.

#include "net/any_stream.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <string>

#include "core/runtime.h"

namespace quarn::net {
namespace {

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

TEST(AnyStream, CarriesBytesAndForwardsCancellation) {
  asio::io_context ioc;
  asio::local::stream_protocol::socket a(ioc), b(ioc);
  asio::local::connect_pair(a, b);
  AnyStream stream = AnyStream::wrap(std::move(a));

  std::string received(5, '\0');
  error_code pending_read;
  asio::cancellation_signal cancel;
  // Named so its captures outlive the coroutine (a temporary lambda would die first).
  auto body = [&]() -> core::Task<void> {
    // Bytes both ways through the erased stream.
    auto [wec, wn] =
        co_await asio::async_write(stream, asio::buffer(std::string("hello")), nothrow);
    EXPECT_FALSE(wec);
    std::string back(5, '\0');
    auto [rec, rn] = co_await asio::async_read(b, asio::buffer(back), nothrow);
    EXPECT_FALSE(rec);
    EXPECT_EQ(back, "hello");
    auto [w2, n2] = co_await asio::async_write(b, asio::buffer(std::string("world")), nothrow);
    EXPECT_FALSE(w2);
    auto [r2, m2] = co_await asio::async_read(stream, asio::buffer(received), nothrow);
    EXPECT_FALSE(r2);
    // A read with nothing to come, cancelled through its slot.
    char c;
    auto [r3, m3] = co_await stream.async_read_some(
        asio::buffer(&c, 1), asio::bind_cancellation_slot(cancel.slot(), nothrow));
    pending_read = r3;
  };
  asio::co_spawn(ioc, body(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  ioc.poll();
  cancel.emit(asio::cancellation_type::terminal);
  ioc.run();
  EXPECT_EQ(received, "world");
  EXPECT_EQ(pending_read, asio::error::operation_aborted);
  EXPECT_TRUE(stream.is_open());
  stream.close();
  EXPECT_FALSE(stream.is_open());
}

}  // namespace
}  // namespace quarn::net
