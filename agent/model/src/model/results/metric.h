#pragma once

// Telemetry records: the kind of a metric and one metric event as stored in the telemetry table
// and sent to the backend by the metrics job.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "json/writer.h"

namespace quarn::model::results {

// Declaration order matters: it is the order of the names below.
enum class MetricKind { Scan, Socket, Start, Stats, Task, Migration, SmartScan };

// The kind's name: "Scan", "Socket", "Start", "Stats", "Task", "Migration", "SmartScan". This is
// the text stored in telemetry.metric, written to JSON and shown in debug texts.
std::string_view metric_kind_name(MetricKind kind);

// The kind with exactly that name (case-sensitive), if any.
std::optional<MetricKind> parse_metric_kind(std::string_view name);

// Writes the kind as a JSON string of its name.
void write_metric_kind(json::Writer& w, MetricKind kind);

// One telemetry record.
struct MetricEvent {
  MetricKind metric = MetricKind::Stats;
  std::string value;
  std::chrono::system_clock::time_point timestamp{};  // UTC

  // {"metric":..,"value":..,"timestamp":..}: the value always as a JSON string (even when it
  // holds JSON itself), the time in UTC with the shortest exact fraction (none, 3, 6 or 9
  // digits) and "Z".
  void json_write(json::Writer& w) const;
  std::string serialize() const;
  // MetricEvent { metric: Scan, value: "..", timestamp: 2025-01-31T23:59:59Z }
  std::string debug() const;

  friend bool operator==(const MetricEvent&, const MetricEvent&) = default;
};

}  // namespace quarn::model::results
