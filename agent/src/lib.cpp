#include "lib.h"

#include <boost/asio/signal_set.hpp>

#include "core/data_dir.h"
#include "logger/logger.h"

namespace quarn {

namespace {
constexpr std::string_view kLogTarget = "quarn";
}

// The start-up procedure arrives with later work; for now console mode brings up the logger on
// the terminal and waits for Ctrl-C.
rt::Task<void> run_console() {
  (void)log::init_logger(log::LogProvider::Terminal, log::Level::Info, 0, data_dir::log_dir(),
                         data_dir::kLogName, "quarn");
  boost::asio::signal_set signals(co_await boost::asio::this_coro::executor, SIGINT, SIGTERM,
                                  SIGHUP);
  QLOG_INFO("Waiting for Ctrl-C...");
  co_await signals.async_wait(boost::asio::use_awaitable);
}

}  // namespace quarn
