#pragma once

// Stand-in for the Windows Event Log reporting interface (register a source, report an event,
// deregister). On Linux the nearest real facility is the system log: a registered source is a
// datagram socket connected to $KIV_EVENT_LOG_SOCKET (default /dev/log), and each event is one
// RFC 5424 message whose APP-NAME is the source, MSGID the event id in hexadecimal
// ("0x40000003") and severity follows the event type.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quarn::platform {

enum class EventType : std::uint16_t { Error = 1, Warning = 2, Information = 4 };

class EventSource {
 public:
  // Fails with the system's text and code, e.g. "No such file or directory (2)".
  static Result<std::unique_ptr<EventSource>> register_source(std::string_view name);
  ~EventSource();  // deregisters
  EventSource(const EventSource&) = delete;
  EventSource& operator=(const EventSource&) = delete;

  // Reports one event with one string; false when the system refused it.
  bool report(EventType type, std::uint32_t event_id, std::string_view message);

  // Where a person finds the reported events: "the system log (journalctl -t <source>)".
  std::string destination() const;

  // The message as it goes on the wire; exposed for tests.
  static std::string format_message(std::string_view source, EventType type, std::uint32_t event_id,
                                    std::string_view message);

 private:
  EventSource(int fd, std::string source, std::string socket)
      : fd_(fd), source_(std::move(source)), socket_(std::move(socket)) {}
  int fd_;
  std::string source_;
  std::string socket_;
};

}  // namespace quarn::platform
