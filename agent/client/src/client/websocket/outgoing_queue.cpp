#include "client/websocket/outgoing_queue.h"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <variant>

#include "core/crypto/hex.h"
#include "core/crypto/sha.h"
#include "core/crypto/utf8.h"
#include "logger/logger.h"
#include "model/frames/channel_frame.h"
#include "net/sign_kiv.h"

namespace quarn::client::websocket {

namespace asio = boost::asio;
using boost::system::error_code;

namespace detail {

// Asio 1.81's channel `close()` leaves senders that wait for room waiting for ever, and a later
// cancellation of such a sender is mistaken for a receiver. So the item channel is never closed:
// closing the queue sets a flag, closes a second channel that carries nothing (closing it wakes
// every waiter at once) and cancels whatever waits on the item channel. Each put races its send
// against that signal, so a put that starts waiting just after the close still ends.
struct OutgoingCore {
  OutgoingCore(core::Executor ex, std::size_t capacity)
      : items(ex, capacity), closed_signal(ex, 0) {}
  asio::experimental::concurrent_channel<void(error_code, OutgoingItem)> items;
  asio::experimental::concurrent_channel<void(error_code)> closed_signal;
  std::atomic<bool> closed{false};

  void close() {
    if (closed.exchange(true)) return;
    closed_signal.close();
    items.cancel();
  }
};

}  // namespace detail

namespace {
constexpr std::string_view kClientLogTarget = "quarn::dorvale_client";

core::Status closed_error() { return core::fail(std::string(kQueueClosedText)); }

// Characters a URL's authority may hold (userinfo "@" host ":" port): unreserved, percent
// escapes, sub-delimiters, ":", "@" and the brackets of an IPv6 host. Anything else (JSON and
// URL structure, quotes, white space) ends a run in `mask_credentials`.
bool in_authority(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~%!$&'()*+,;=:@[]").find(c) != std::string_view::npos;
}
}  // namespace

core::Task<core::Status> OutgoingSender::put_item(OutgoingItem item) const {
  using namespace asio::experimental::awaitable_operators;
  if (core_->closed.load()) co_return closed_error();
  auto send =
      core_->items.async_send(error_code{}, std::move(item), asio::as_tuple(asio::use_awaitable));
  auto closed = core_->closed_signal.async_receive(asio::as_tuple(asio::use_awaitable));
  auto outcome = co_await (std::move(send) || std::move(closed));
  if (outcome.index() == 0) {
    auto [ec] = std::get<0>(outcome);
    if (!ec && !core_->closed.load()) co_return core::Status{};
    // Accepted at the very moment the queue closed: nobody will take it.
  }
  co_return closed_error();
}

core::Task<core::Status> OutgoingSender::put(std::string text) const {
  OutgoingItem item{std::move(text), false};
  co_return co_await put_item(std::move(item));
}

core::Task<core::Status> OutgoingSender::put_flush_marker() const {
  OutgoingItem item{std::string(), true};
  co_return co_await put_item(std::move(item));
}

bool OutgoingSender::is_closed() const { return core_->closed.load(); }

OutgoingReceiver::~OutgoingReceiver() { close(); }

core::Task<std::optional<OutgoingItem>> OutgoingReceiver::take() {
  if (!core_ || core_->closed.load()) co_return std::nullopt;
  auto [ec, item] = co_await core_->items.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec || core_->closed.load()) co_return std::nullopt;
  co_return std::optional<OutgoingItem>(std::move(item));
}

void OutgoingReceiver::close() {
  if (core_) core_->close();
}

OutgoingQueue OutgoingQueue::make(core::Executor ex, std::size_t capacity) {
  auto core = std::make_shared<websocket::detail::OutgoingCore>(std::move(ex), capacity);
  return OutgoingQueue{OutgoingSender(core), OutgoingReceiver(core)};
}

std::string signed_reply_frame(std::string_view data, std::string_view event,
                               std::string_view device_id, const core::crypto::Ed25519KeyPair& key,
                               std::optional<std::chrono::system_clock::time_point> when) {
  // JSON cannot carry ill-formed UTF-8; sign exactly the text the backend will read back.
  const std::string text = core::crypto::utf8_lossy(data);
  const auto signed_message = net::sigv4::sign_message_for_dorvale(text, device_id, key, when);
  const auto digest = core::crypto::sha512(text);

  model::frames::SignedReplyPayload payload;
  payload.data = text;
  payload.hash = core::crypto::hex_encode(core::crypto::ByteView(digest.data(), digest.size()));
  payload.prefix = signed_message.prefix;
  payload.signature = signed_message.signature;
  // The event name and device id come from our own code and settings; replaced rather than
  // failing should either ever hold ill-formed UTF-8.
  return model::frames::channel_frame(event, payload, device_id);
}

core::Task<void> queue_result(const backend::DorvaleClient& client, std::string data,
                              std::string event, const OutgoingSender& sender) {
  const std::string device_id = client.device_id();
  std::string frame = signed_reply_frame(data, event, device_id, client.key_pair());
  std::string sent = frame;
  core::Status put = co_await sender.put(std::move(sent));
  if (put.ok()) {
    QLOG_AT(logger::Level::Trace, kClientLogTarget, "Queued result, event: '{}', message: '{}'",
            event, mask_credentials(frame));
    co_return;
  }
  QLOG_AT(logger::Level::Error, kClientLogTarget,
          "Failed to queue result, event: '{}', error: '{}', message: '{}'", event,
          put.error().message(), mask_credentials(frame));
}

std::string mask_credentials(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (!in_authority(text[i])) {
      out += text[i++];
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && in_authority(text[end])) ++end;
    const std::string_view run = text.substr(i, end - i);
    // "user:password@host": the userinfo ends at the last "@" (an "@" in a password is
    // percent-encoded) and holds a password only with a ":".
    const std::size_t at = run.rfind('@');
    if (at != std::string_view::npos && run.substr(0, at).find(':') != std::string_view::npos) {
      out += "***";
      out += run.substr(at);
    } else {
      out += run;
    }
    i = end;
  }
  return out;
}

}  // namespace quarn::client::websocket
