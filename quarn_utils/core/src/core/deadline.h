#pragma once

// The deadline side of a race: `co_await (std::move(work) || core::deadline(timer))`.
// A throwing wait would unwind an exception through the race every time the work wins (a walk of
// the unwind tables, whose pages stay resident afterwards); this wait ends quietly instead, and
// the caller checks the outcome with `check_expired` when the deadline side won.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <tuple>

namespace quarn::core {

using DeadlineWait = std::tuple<boost::system::error_code>;

inline auto deadline(boost::asio::steady_timer& timer) {
  return timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

// For a race the deadline side won: returns when the time ran out. A wait cancelled from outside
// the race (the whole race was cancelled, the work side having failed) is thrown on as
// `operation_aborted`, as a throwing wait would have.
inline void check_expired(const DeadlineWait& waited) {
  if (const auto& [ec] = waited; ec) throw boost::system::system_error(ec, "deadline wait");
}

}  // namespace quarn::core
