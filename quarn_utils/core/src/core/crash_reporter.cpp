#include "core/crash_reporter.h"

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>

namespace quarn::crash {

namespace {
struct State {
  std::mutex mu;
  bool active = false;
  std::string endpoint;
  std::string release;
  Transport transport;
};
State& state() {
  static State* s = new State();  // never destroyed: used on the fatal path
  return *s;
}
}  // namespace

void set_transport(Transport transport) {
  std::lock_guard<std::mutex> lock(state().mu);
  state().transport = std::move(transport);
}

Guard start(const std::string& endpoint, const std::string& release) {
  Guard g;
  if (endpoint.empty()) return g;
  std::lock_guard<std::mutex> lock(state().mu);
  state().active = true;
  state().endpoint = endpoint;
  state().release = release;
  g.active_ = true;
  return g;
}

Guard::~Guard() {
  if (!active_) return;
  std::lock_guard<std::mutex> lock(state().mu);
  state().active = false;
}

std::string configured_endpoint() {
  const char* env = std::getenv("KIV_CRASH_REPORT_URL");
  if (env != nullptr) return env;
  return QUARN_CRASH_REPORT_URL;
}

std::string build_report(const std::string& release, const std::string& message,
                         const std::string& location, const std::string& stacktrace) {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  nlohmann::ordered_json body;
  body["release"] = release;
  body["level"] = "fatal";
  body["message"] = message;
  body["location"] = location;
  body["stacktrace"] = stacktrace;
  body["timestamp"] = now;
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void report_fatal(const std::string& message, const std::string& location,
                  const std::string& stacktrace) {
  std::string endpoint, release;
  Transport transport;
  {
    std::lock_guard<std::mutex> lock(state().mu);
    if (!state().active) return;
    endpoint = state().endpoint;
    release = state().release;
    transport = state().transport;
  }
  if (!transport) return;
  transport(endpoint, build_report(release, message, location, stacktrace));
}

}  // namespace quarn::crash
