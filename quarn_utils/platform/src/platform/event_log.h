#pragma once

// Stand-in for the Windows Event Log reporting interface (register a source, report an event,
// deregister). On Linux the nearest real facility is the system log, written in a form its
// readers take, so that `journalctl -t <source>` finds every record with its priority:
//
// - the journal's own protocol on its native socket (/run/systemd/journal/socket when it
//   exists): fields SYSLOG_IDENTIFIER (the source), PRIORITY, SYSLOG_FACILITY (3, daemon),
//   MESSAGE, KIV_EVENT_ID (the event id, "0x40000003") and KIV_LOG_TARGET (the module that
//   wrote the record);
// - otherwise the local syslog form of the C library's syslog() on /dev/log:
//   "<PRI>Mmm dd hh:mm:ss <source>[<pid>]: <message>", facility daemon.
//
// $KIV_EVENT_LOG_SOCKET names another socket: one whose file name is "socket" is a journal's
// native socket (journald names its sockets so, /run/systemd/journal.<namespace>/socket for a
// journal namespace), any other a syslog socket (/run/systemd/journal.<namespace>/dev-log).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quarn::platform {

enum class EventType : std::uint16_t { Error = 1, Warning = 2, Information = 4 };

// One event as reported.
struct EventRecord {
  EventType type = EventType::Information;
  std::uint32_t id = 0;
  // A record for debugging: the system log files it at its lowest priority (debug, 7) where an
  // information event gets 6. The Windows event log has no such type.
  bool verbose = false;
  // The module that wrote it (the log target); the Windows event log does not keep it.
  std::string_view origin;
  // The one string of the event.
  std::string_view message;
};

// How records are written on the socket.
enum class SystemLogForm { Journal, Syslog };

class EventSource {
 public:
  // Fails with the system's text and code when no system log socket can be reached, e.g. "No
  // such file or directory (2)".
  static core::Result<std::unique_ptr<EventSource>> register_source(std::string_view name);
  ~EventSource();  // deregisters
  EventSource(const EventSource&) = delete;
  EventSource& operator=(const EventSource&) = delete;

  // Reports one event; false when the system refused it. Blocks while the system log's queue is
  // full, as the C library's syslog() does. Safe to call from several threads at once.
  bool report(const EventRecord& record);

  // Where a person finds the reported events: "the system log (journalctl -t <source>)".
  std::string destination() const;

  // The syslog priority of a record: 3 (error), 4 (warning), 6 (information), 7 (verbose).
  static int priority(const EventRecord& record);
  // A record as it goes on the wire, in each form; exposed for tests.
  static std::string journal_entry(std::string_view source, const EventRecord& record);
  static std::string syslog_line(std::string_view source, const EventRecord& record);

 private:
  EventSource(int fd, std::string source, std::string socket, SystemLogForm form);
  bool send_journal(const std::string& entry);
  int fd_;
  std::string source_;
  std::string socket_;
  SystemLogForm form_;
};

}  // namespace quarn::platform
