/*
 * Converts MetricKind values to and from their names, and writes a MetricEvent as a JSON object
 * whose metric, value and timestamp are all strings. The name table's index serves as the enum
 * value in both directions, and serialize and debug reuse the same name and timestamp formatting.
 */
#include "model/results/metric.h"

#include <fmt/format.h>

#include <array>

#include "core/date_time.h"
#include "json/reader.h"

namespace quarn::model::results {

namespace {
// Position i is taken as MetricKind value i by both lookups, so the order must follow the enum's.
constexpr std::array<std::string_view, 7> kNames = {"Scan", "Socket",    "Start",    "Stats",
                                                    "Task", "Migration", "SmartScan"};
}  // namespace

std::string_view metric_kind_name(MetricKind kind) {
  return kNames[static_cast<std::size_t>(kind)];
}

std::optional<MetricKind> parse_metric_kind(std::string_view name) {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    // Exact, case-sensitive match; a name that matches none, such as "scan", gives nullopt.
    if (kNames[i] == name) return static_cast<MetricKind>(i);
  }
  return std::nullopt;
}

void write_metric_kind(json::Writer& w, MetricKind kind) { w.string(metric_kind_name(kind)); }

void MetricEvent::json_write(json::Writer& w) const {
  w.begin_object();
  w.key("metric");
  write_metric_kind(w, metric);
  w.key("value");
  w.string(value);
  w.key("timestamp");
  // The timestamp is written as text from core::format_auto_z, the same form debug() shows.
  w.string(core::format_auto_z(timestamp));
  w.end_object();
}

std::string MetricEvent::serialize() const {
  std::string out;
  // The writer appends to out, which is returned once the object is closed.
  json::Writer w(out);
  json_write(w);
  return out;
}

std::string MetricEvent::debug() const {
  return fmt::format("MetricEvent {{ metric: {}, value: {}, timestamp: {} }}",
                     metric_kind_name(metric), json::debug_quote(value),
                     core::format_auto_z(timestamp));
}

}  // namespace quarn::model::results
