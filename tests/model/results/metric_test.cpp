// The metric kinds and their names.

#include "model/results/metric.h"

#include <gtest/gtest.h>

namespace quarn::model::results {
namespace {

// Casting 0 through 6 to MetricKind relies on the enumerators having those values in declaration
// order. Each name must convert both ways.
TEST(MetricKindTest, NamesInDeclarationOrder) {
  const char* names[] = {"Scan", "Socket", "Start", "Stats", "Task", "Migration", "SmartScan"};
  for (int i = 0; i < 7; ++i) {
    const auto kind = static_cast<MetricKind>(i);
    EXPECT_EQ(results::metric_kind_name(kind), names[i]);
    EXPECT_EQ(results::parse_metric_kind(names[i]), kind);
  }
  // Parsing is exact: a lowercase name or an empty string gives no kind.
  EXPECT_EQ(results::parse_metric_kind("stats"), std::nullopt);
  EXPECT_EQ(results::parse_metric_kind(""), std::nullopt);
}

}  // namespace
}  // namespace quarn::model::results
