#pragma once

// Linux only, shared by the console-control and service-manager stand-ins: turns signals into
// bytes on a pipe, so a plain thread can wait for them. The handlers only write(2) the signal
// number, which is async-signal-safe, so a signal may land on any thread of the process.

#include <cstdint>
#include <vector>

#include "core/error.h"

namespace quarn::platform::detail {

class SignalRelay {
 public:
  // Installs the handlers for `signals`; fails when a relay exists already (one per process) or
  // the system refuses a handler.
  static core::Result<SignalRelay*> install(const std::vector<int>& signals);
  // Removes the handlers (previous actions restored) and closes the pipe.
  static void uninstall();

  // Blocks until the next byte: a signal number, or a byte written with `wake`.
  std::uint8_t next();
  // Writes one byte of the caller's own (values above 64 never collide with a signal number).
  void wake(std::uint8_t byte);

 private:
  SignalRelay() = default;
};

}  // namespace quarn::platform::detail
