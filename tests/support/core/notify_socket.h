#pragma once

// The service manager's notify socket (NOTIFY_SOCKET) played by a test: a datagram socket bound
// in a temporary folder that receives the agent's status reports.

#include <chrono>
#include <optional>
#include <string>

#include "support/core/temp_dir.h"

namespace quarn::testing {

class NotifySocket {
 public:
  NotifySocket();
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  std::string path() const { return (dir_.path() / "notify.sock").string(); }
  // The next message, or none after `timeout`.
  std::optional<std::string> next(std::chrono::milliseconds timeout);

 private:
  TempDir dir_;
  int fd_ = -1;
};

}  // namespace quarn::testing
