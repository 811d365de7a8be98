#pragma once

// The fatal-error path.
//
// `panic` is for broken start-up preconditions and poisoned locks only. It writes the message
// with its place to standard error at once, tells the crash reporter (when one is active) and
// throws `Panic`. On the main flow `run_main_flow` turns it into exit code 101; inside a job
// spawned with `core::spawn` it ends that job alone.

#include <exception>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>

namespace quarn::core {

class Panic : public std::exception {
 public:
  Panic(std::string message, std::string location)
      : message_(std::move(message)), location_(std::move(location)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const { return message_; }
  const std::string& location() const { return location_; }

 private:
  std::string message_;
  std::string location_;
};

[[noreturn]] void panic(std::string message,
                        std::source_location where = std::source_location::current());

// The same, for a fatal error that the person who started the agent can mend: `advice` (what to
// do about it, one line) follows the message on standard error. The crash report and the `Panic`
// carry the message alone.
[[noreturn]] void panic_with_advice(std::string message, std::string_view advice,
                                    std::source_location where = std::source_location::current());

// Exit code of a fatal error on the main flow.
inline constexpr int kFatalExitCode = 101;

// Ends the process with `code` at once, flushing the standard streams first. No destructors run:
// jobs on other threads may still hold shared state.
[[noreturn]] void exit_process(int code);

// Runs `body` on the calling thread; a `Panic` (or any other exception) escaping it ends the
// process with exit code 101 after the message has been written.
int run_main_flow(const std::function<int()>& body);

}  // namespace quarn::core
