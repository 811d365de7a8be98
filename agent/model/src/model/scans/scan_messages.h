#pragma once

// The scan messages of the websocket: one-time scans ("socket_scan"), repeating scans
// ("socket_scan_schedule"), the results the agent sends back ("socket_scan_result") and the
// smart-scan definitions ("smart_scans").
//
//   Scan          {"typeId":..,"deviceId":..,"timeoutSeconds":..,"runInSec":..,
//                  "execute":{"command":..}}
//   ScanSchedule  {"intervalSeconds":..,<the keys of a Scan>}
//   ScanResult    {"error":..,"id":..,"os":..,"result":..}
//   SmartScans    {"device_id":..,"type":"scans","scans":[{"id":..,"scan_type":..,"name":..,
//                  "schedule":<cron pattern>,"async":..,"command":..,"timeout_seconds":..,
//                  "output_schema":{"type":..,"properties":{..}}},..]}
//
// A scan carries its command the way a command task does (the `Command` keys merged into its
// object), so `Scan` and `ScanSchedule` read only from objects. The smart-scan records also read
// from the array of their values in declared order. Unknown keys are ignored and a declared key
// twice is refused everywhere; readers return one error for the whole text (the message and its
// place) and never a partial record. All functions are pure and may run on any thread.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"
#include "json/reader.h"
#include "json/writer.h"
#include "model/scans/cron_pattern.h"
#include "model/task_model.h"

namespace quarn::model::scans {

// ---------------------------------------------------------------------------------------------
// One-time and repeating scans

// One scan request. Absent "typeId" gives the empty text; absent or null "deviceId",
// "timeoutSeconds" and "runInSec" give none; "execute" is required.
struct Scan {
  std::string type_id;                           // names the scan; "checkin" is sent uncompressed
  std::optional<std::string> device_id;          // none: meant for any device
  std::optional<std::uint64_t> timeout_seconds;  // none: the runner's own limit
  std::optional<std::uint64_t> run_in_sec;       // none: no wait before a one-time run
  model::Command command;                        // "execute": {"command": PowerShell text}

  // Reads a scan from a whole JSON text (an object only).
  static core::Result<Scan> deserialize(std::string_view text);
  static json::Read<Scan> json_read(json::Val v, const json::Ctx& c);
  // The scan's keys among members handed on by a schedule.
  static json::Read<Scan> json_read_members(std::span<const json::Member> members,
                                            const json::Document& doc, const json::Ctx& c);
  // Declared order, none as null (a display form; the agent never sends a scan).
  void json_write(json::Writer& w) const;
  void json_write_members(json::Writer& w) const;
  friend bool operator==(const Scan&, const Scan&) = default;
};

// A repeating scan: "intervalSeconds" (required, seconds between the end of one run and the start
// of the next) and the scan's keys in the same object. A missing "intervalSeconds" is reported
// before any fault of the scan's keys.
struct ScanSchedule {
  std::uint64_t interval_seconds = 0;
  Scan scan;  // its run_in_sec is read but a schedule never waits for it

  static core::Result<ScanSchedule> deserialize(std::string_view text);
  static json::Read<ScanSchedule> json_read(json::Val v, const json::Ctx& c);
  void json_write(json::Writer& w) const;
  friend bool operator==(const ScanSchedule&, const ScanSchedule&) = default;
};

// The outcome of one scan run, as sent in "socket_scan_result".
struct ScanResult {
  std::string id;                    // the scan's typeId
  std::string result;                // the output, or its compressed wrapper
  std::optional<std::string> error;  // the run's error text, if any
  std::string os;                    // "windows"

  // {"error":..,"id":..,"os":..,"result":..}: keys in byte order, "error" through
  // truncate_optional_output (so "" when there is none, never null), the others whole.
  void serialize(json::Writer& w) const;
  std::string serialize() const;
  friend bool operator==(const ScanResult&, const ScanResult&) = default;
};

// The data of one "socket_scan_result" message: a compact JSON array of the results in order.
std::string serialize_scan_results(std::span<const ScanResult> results);

// ---------------------------------------------------------------------------------------------
// Smart-scan definitions (read and checked only; nothing runs them yet)

enum class SmartScansType { Scans };
enum class ScanType { Standard, Custom };
enum class OutputSchemaType { None, Object, List };
enum class OutputPropertyType { String, Number, Boolean, Date, Array, Object };
enum class ThresholdType { Fixed, Percentage, Any };

// The JSON names ("scans", "standard", "none", "string", "fixed", ...).
std::string_view name_of(SmartScansType t);
std::string_view name_of(ScanType t);
std::string_view name_of(OutputSchemaType t);
std::string_view name_of(OutputPropertyType t);
std::string_view name_of(ThresholdType t);

enum class KnownScanName { Disk, Memory, Registry, Processes, Services, Vulnerabilities };

// The subject of a smart scan: one of the six known names (exact, lower case, also as
// {"disk": null}) or any other text, kept as it is ("Disk" is such a custom name).
struct Name {
  std::variant<KnownScanName, std::string> value;

  // The name's text: the known name's JSON name or the custom text.
  std::string_view text() const;
  static json::Read<Name> json_read(json::Val v, const json::Ctx& c);
  // The text as a JSON string.
  void json_write(json::Writer& w) const;
  friend bool operator==(const Name&, const Name&) = default;
};

struct Threshold {
  ThresholdType type = ThresholdType::Fixed;
  std::uint32_t value = 0;

  static json::Read<Threshold> json_read(json::Val v, const json::Ctx& c);
  void json_write(json::Writer& w) const;
  friend bool operator==(const Threshold&, const Threshold&) = default;
};

// "type" required; "primary" false and "threshold" none when absent.
struct OutputProperty {
  OutputPropertyType type = OutputPropertyType::String;
  bool primary = false;
  std::optional<Threshold> threshold;

  static json::Read<OutputProperty> json_read(json::Val v, const json::Ctx& c);
  void json_write(json::Writer& w) const;
  friend bool operator==(const OutputProperty&, const OutputProperty&) = default;
};

// Both keys may be absent: type "none", no properties. A property named twice keeps the later one.
struct OutputSchema {
  OutputSchemaType type = OutputSchemaType::None;
  std::map<std::string, OutputProperty> properties;

  static json::Read<OutputSchema> json_read(json::Val v, const json::Ctx& c);
  void json_write(json::Writer& w) const;
  friend bool operator==(const OutputSchema&, const OutputSchema&) = default;
};

// One definition. The command may come as "command" or "powershell" (not both). "async" false
// and "timeout_seconds" none when absent; null is refused for both; a time limit of 0 is none.
struct SmartScanDefinition {
  std::string id;
  ScanType scan_type = ScanType::Standard;
  Name name;
  CronSchedule schedule;
  bool async = false;
  std::string command;
  std::optional<std::chrono::seconds> timeout_seconds;
  OutputSchema output_schema;

  static json::Read<SmartScanDefinition> json_read(json::Val v, const json::Ctx& c);
  void json_write(json::Writer& w) const;
  friend bool operator==(const SmartScanDefinition&, const SmartScanDefinition&) = default;
};

// The body of "smart_scans". One faulty definition fails the whole message.
struct SmartScans {
  std::optional<std::string> device_id;  // none (absent or null): meant for any device
  SmartScansType type = SmartScansType::Scans;
  std::vector<SmartScanDefinition> scans;  // in the order sent; may be empty

  static core::Result<SmartScans> deserialize(std::string_view text);
  static json::Read<SmartScans> json_read(json::Val v, const json::Ctx& c);
  // Compact JSON in declared order (a display form; the agent never sends these records): enum
  // values and names as their texts, the schedule as its seven fields, no time limit as 0.
  void json_write(json::Writer& w) const;
  std::string serialize() const;
  friend bool operator==(const SmartScans&, const SmartScans&) = default;
};

}  // namespace quarn::model::scans
