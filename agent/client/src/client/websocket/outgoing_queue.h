#pragma once

// The outgoing socket queue of one websocket session, and the signed replies that travel on it.
//
// Everything the agent writes on the websocket after the join frame (heartbeats, task
// acknowledgements, signed replies, scan results) goes through one bounded FIFO queue per
// session; the session's sender task is its only consumer and the only writer of the
// connection. Producers wait while the queue is full (nothing is dropped or overwritten). When
// the session ends the queue closes: every waiting and every later put fails with
// "channel closed", so jobs that outlive their session (scans) learn that it is gone.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client/backend/dorvale_client.h"
#include "core/crypto/ed25519.h"
#include "core/error.h"
#include "core/runtime.h"

namespace quarn::websockets {

inline constexpr std::size_t kOutgoingQueueCapacity = 64;
// The error text of a put on a closed queue.
inline constexpr std::string_view kQueueClosedText = "channel closed";

namespace detail {
struct OutgoingCore;
}

// One item of the queue: a text frame, or the session's flush marker (see `put_flush_marker`).
struct OutgoingItem {
  std::string text;
  bool flush_marker = false;
};

// A sending end. Copies share the queue; safe to use from any thread and any strand.
class OutgoingSender {
 public:
  // Puts one text frame, waiting while the queue is full. Fails with "channel closed" when the
  // queue is closed, also when it closes during the wait (the frame is then dropped).
  // Cancelling the await abandons the put.
  rt::Task<Status> put(std::string text) const;

  // Puts a marker that the consumer answers by calling `flushed()` instead of writing: every
  // frame put before it has then been taken. Used by the session before a renewal ending.
  rt::Task<Status> put_flush_marker() const;

  bool is_closed() const;

 private:
  friend struct OutgoingQueue;
  explicit OutgoingSender(std::shared_ptr<detail::OutgoingCore> core) : core_(std::move(core)) {}
  rt::Task<Status> put_item(OutgoingItem item) const;
  std::shared_ptr<detail::OutgoingCore> core_;
};

// The consuming end, held by the session. Closing it (or destroying it) closes the queue.
class OutgoingReceiver {
 public:
  OutgoingReceiver(OutgoingReceiver&&) noexcept = default;
  OutgoingReceiver& operator=(OutgoingReceiver&&) noexcept = default;
  ~OutgoingReceiver();

  // The next item in FIFO order; nothing once the queue is closed. Cancellable.
  rt::Task<std::optional<OutgoingItem>> take();
  // Closes the queue: waiting and later puts fail; items still queued are dropped.
  void close();

 private:
  friend struct OutgoingQueue;
  explicit OutgoingReceiver(std::shared_ptr<detail::OutgoingCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::OutgoingCore> core_;
};

struct OutgoingQueue {
  OutgoingSender sender;
  OutgoingReceiver receiver;

  // A new open queue with room for `capacity` frames.
  static OutgoingQueue make(rt::Executor ex, std::size_t capacity = kOutgoingQueueCapacity);
};

// The signed reply frame of `data` (a JSON text) for the backend: compact JSON with sorted keys,
// {"event": event, "payload": {"data", "hash", "prefix", "signature"}, "ref": null,
// "topic": "device:" + device id}. "hash" is the lower-case hex SHA-512 of the data text; prefix
// and signature come from `sign_message_for_dorvale` with the device id as credential. A data
// text that is not valid UTF-8 is first made valid (ill-formed bytes become U+FFFD), so the
// backend always gets the very text that was hashed and signed. Cannot fail.
std::string signed_reply_frame(
    std::string_view data, std::string_view event, std::string_view device_id,
    const crypto::Ed25519KeyPair& key,
    std::optional<std::chrono::system_clock::time_point> when = std::nullopt);

// Signs `data` with the client's device key (device id read now) and puts the frame on the
// queue, waiting for room. Logs TRACE "Queued result, ..." on success; on a closed queue (its
// session has ended) logs ERROR "Failed to queue result, ..." and the frame is dropped: that
// line is the whole of the failure, there is nothing a caller could do about it.
// Frame texts in the log lines have URL and proxy credentials masked.
// (The backend client's `queue_result` operation, kept beside the queue it writes to.)
rt::Task<void> queue_result(const dorvale_client::DorvaleClient& client, std::string data,
                            std::string event, const OutgoingSender& sender);

// `text` with every "user:password@" credential masked as "***@" (in URLs and in proxy texts
// such as "user:pw@host:3128", also inside escaped JSON), for log lines that show frames.
std::string mask_credentials(std::string_view text);

}  // namespace quarn::websockets
