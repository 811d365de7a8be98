#pragma once

// The crash reporter: off when no endpoint is configured; otherwise every fatal error is
// recorded with its stack trace and posted, as one JSON document, to the endpoint.

#include <cstdint>
#include <functional>
#include <string>

namespace quarn::core::crash {

// One fatal error as it is reported.
struct Report {
  std::string release;
  std::string message;
  std::string location;
  std::string stacktrace;
  std::int64_t timestamp = 0;  // seconds since 1970-01-01 UTC, when it was recorded
};

// Writes one report as its JSON body and sends it to the endpoint; installed by the network
// layer (net::install_crash_transport), so the core depends neither on it nor on the JSON writer
// above it. A report it cannot deliver is its own to tell (on standard error, the one place the
// fatal path writes to); it never throws.
using Transport = std::function<void(const std::string& endpoint, const Report& report)>;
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

// Records one fatal error (called from the fatal path): the release, the message, its place,
// the stack trace and the time, handed to the transport. No-op while the reporter is off.
void report_fatal(const std::string& message, const std::string& location,
                  const std::string& stacktrace);

}  // namespace quarn::core::crash
