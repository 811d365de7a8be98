#pragma once

// The crash reporter: off when no endpoint is configured; otherwise every fatal error is
// recorded with its stack trace and posted, as one JSON document, to the endpoint.

#include <functional>
#include <string>

namespace quarn::crash {

// Sends one report body (JSON text) to the endpoint; installed by the network layer so the
// core does not depend on it. A report it cannot deliver is its own to tell (on standard error,
// the one place the fatal path writes to); it never throws.
using Transport = std::function<void(const std::string& endpoint, const std::string& json)>;
void set_transport(Transport transport);

// Active while alive; releasing it closes the reporter.
class Guard {
 public:
  Guard() = default;
  Guard(Guard&& other) noexcept : active_(other.active_) { other.active_ = false; }
  Guard& operator=(Guard&&) = delete;
  ~Guard();
  bool active() const { return active_; }

 private:
  friend Guard start(const std::string& endpoint, const std::string& release);
  bool active_ = false;
};

// Starts the reporter with the configured endpoint and release text; an empty endpoint leaves
// it off (the guard is inactive).
Guard start(const std::string& endpoint, const std::string& release);

// The endpoint from configuration: $KIV_CRASH_REPORT_URL, else the build-time default.
std::string configured_endpoint();

// Records one fatal error (called from the fatal path). The JSON body holds the release, the
// message, its place and the stack trace. No-op while the reporter is off.
void report_fatal(const std::string& message, const std::string& location,
                  const std::string& stacktrace);

// The report body built for a fatal error; exposed for tests.
std::string build_report(const std::string& release, const std::string& message,
                         const std::string& location, const std::string& stacktrace);

}  // namespace quarn::crash
