#pragma once

// Console control events (Ctrl-C, Ctrl-Break, closing the console, log-off, shut-down) and the
// user message box.
//
// Linux stand-ins: the console control events are SIGINT (Ctrl-C), SIGTERM (shut-down, `kill`)
// and SIGHUP (the terminal closed). The handler is installed process-wide once; each event is
// handed to a dedicated console-signal thread, which calls the handler once per event. The
// message box is written to standard error (there is no desktop to show it on) and returns at
// once, as if OK had been pressed.

#include <functional>
#include <string_view>

#include "core/error.h"

namespace quarn::platform {

// Installs `handler` for every console control event from now on; the events are reported as
// handled (the process no longer ends on them). Fails with "Multiple handlers" when a handler is
// installed already, or with the system's error.
core::Status install_console_control_handler(std::function<void()> handler);

// A message box without owner window with an OK button: `text` under `title`. Blocks until it
// is dismissed.
void show_message_box(std::string_view text, std::string_view title);

namespace testing {
// Removes the handler and ends the console-signal thread (tests only).
void uninstall_console_control_handler();
}  // namespace testing

}  // namespace quarn::platform
