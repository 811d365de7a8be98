/*
 * These tests cover the scan-reporting helpers: gzip compression and its {"compressed":"<base64>"}
 * wrapper, turning command results into plain and compressed scan records, list helpers that keep
 * only command results, and the metric value's JSON. Compressed output is checked by decoding it
 * back with zlib and the base64 helper, so any valid stream that meets the size limits passes.
 * Each record case runs one result through both the plain and the compressed path. Both paths must
 * give the same id, error and os, and the same text once unwrapped.
 */
#include "execution/scanning/scans.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/crypto/base64.h"
#include "support/logger/capture_logger.h"

namespace quarn::execution::scanning {
namespace {

using namespace std::chrono_literals;
using command::ResultList;
using model::results::CommandResult;
using model::results::InstallResult;
using model::results::Outcome;
using model::results::ProgressEvent;

// Inflates one gzip stream; fails the test on any fault of the stream.
std::string gunzip(const std::string& gz) {
  z_stream zs{};
  // Window bits 15 + 16 make zlib expect a gzip header and trailer, not a bare zlib stream.
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  char buffer[4096];
  int rc = Z_OK;
  // Each pass fills at most one 4096-byte buffer, and the loop repeats while inflate returns Z_OK.
  // Output larger than the buffer is therefore collected over several passes.
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buffer);
    zs.avail_out = sizeof buffer;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - zs.avail_out);
  }
  // Only Z_STREAM_END means the trailer was reached. A data or buffer error ends the loop early
  // and fails here.
  EXPECT_EQ(rc, Z_STREAM_END);
  EXPECT_EQ(zs.avail_in, 0u) << "bytes after the gzip stream";
  inflateEnd(&zs);
  return out;
}

// The text inside {"compressed":"<base64>"}.
std::string unwrap(const std::string& wrapper) {
  const auto doc = nlohmann::json::parse(wrapper);
  // The wrapper must hold exactly one key.
  EXPECT_EQ(doc.size(), 1u);
  auto bytes = core::crypto::base64_decode(doc.at("compressed").get<std::string>());
  EXPECT_TRUE(bytes.ok());
  // On a base64 failure it returns a marker, so the caller's equality check fails with readable
  // text.
  if (!bytes) return "<not base64>";
  return gunzip(std::string(bytes->begin(), bytes->end()));
}

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(ScanCompressionTest, GzipStreamsRoundTripAndAreWrappedCompactly) {
  std::string binary;
  // A multiply-and-modulo byte pattern that deflate barely shrinks. At 300000 bytes it spans many
  // output buffers.
  for (unsigned i = 0; i < 300000; ++i) binary += static_cast<char>((i * 7919u) % 251u);
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty: a stream of no data", ""},
      {"one letter", "a"},
      {"scan output with CR LF and UTF-8", "Name  Größe\r\nC:    12 GB\r\n€ ✓\r\n"},
      {"repetitive, larger than one output buffer", repeated("HKLM\\SOFTWARE\\Vendor\r\n", 20000)},
      {"incompressible bytes", binary},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto gz = gzip_compress(c.text);
    ASSERT_TRUE(gz.ok());
    // RFC 1952 header: magic, deflate; XFL 0 for the middle levels (neither 1 nor 9).
    ASSERT_GE(gz->size(), 18u);
    EXPECT_EQ(static_cast<unsigned char>((*gz)[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>((*gz)[1]), 0x8b);
    EXPECT_EQ((*gz)[2], 8);
    EXPECT_EQ((*gz)[8], 0);
    EXPECT_EQ(gunzip(*gz), c.text);

    auto wrapper = compressed_wrapper(c.text);
    ASSERT_TRUE(wrapper.ok());
    EXPECT_EQ(wrapper->rfind(R"({"compressed":")", 0), 0u) << *wrapper;
    // No space anywhere shows the JSON is written compactly; base64 text never contains a space.
    EXPECT_EQ(wrapper->find(' '), std::string::npos);
    EXPECT_EQ(unwrap(*wrapper), c.text);
  }
  // Level 6, not a stored or a fastest stream: repetitive text shrinks a lot.
  auto gz = gzip_compress(repeated("abcdefgh", 10000));
  ASSERT_TRUE(gz.ok());
  // 80000 bytes of repeated text must shrink below 400 bytes, which a stored stream could not do.
  EXPECT_LT(gz->size(), 400u);
}

TEST(ScanResultTest, PlainAndCompressedRecordsTakeResultElseErrorElseNothing) {
  const struct {
    const char* name;
    std::optional<std::string> result;
    std::optional<std::string> error;
    std::string plain;
  } cases[] = {
      {"output only", "x", std::nullopt, "x"},
      {"output and error output: the output", "out\r\n", "warn\r\n", "out\r\n"},
      {"error only (a failed run)", std::nullopt, "Timeout: took longer than 1s",
       "Timeout: took longer than 1s"},
      {"nothing", std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CommandResult r = CommandResult::create("disk", c.result, c.error, 0);
    const model::scans::ScanResult plain = to_scan_result(r);
    EXPECT_EQ(plain.id, "disk");
    // The plain result is the output if there is one, else the error text, else "". The error
    // field is kept exactly as given.
    EXPECT_EQ(plain.result, c.plain);
    EXPECT_EQ(plain.error, c.error);
    EXPECT_EQ(plain.os, "windows");

    auto compressed = compress_scan_result(model::results::TaskResult(r));
    ASSERT_TRUE(compressed.ok());
    EXPECT_EQ(compressed->id, "disk");
    EXPECT_EQ(compressed->error, c.error);  // never compressed
    EXPECT_EQ(compressed->os, "windows");
    // The compressed record wraps the same text the plain record holds.
    EXPECT_EQ(unwrap(compressed->result), c.plain);
  }
}

TEST(ScanResultTest, OnlyCommandResultsAreCompressedAndTheOthersAreLoggedAndLeftOut) {
  const ResultList list = {
      model::results::TaskResult(InstallResult::create("disk", Outcome::success(), false)),
      model::results::TaskResult(
          CommandResult::create("disk", std::string("C: 12 GB"), std::nullopt, 0)),
      model::results::TaskResult(ProgressEvent::create("disk", "step", std::nullopt, std::nullopt)),
  };
  // Single-result compression refuses any other variant with an error that names it.
  auto install = compress_scan_result(list[0]);
  ASSERT_FALSE(install.ok());
  EXPECT_EQ(install.error().display(), "InstallResult not supported for compressed scans");
  auto progress = compress_scan_result(list[2]);
  ASSERT_FALSE(progress.ok());
  EXPECT_EQ(progress.error().display(), "ProgressEvent not supported for compressed scans");

  testing::CaptureLogger logs;
  // The list helper drops each refused result, logs it at Error level with the scan id, and keeps
  // the command result.
  const auto compressed = compress_scan_results("disk", list);
  ASSERT_EQ(compressed.size(), 1u);
  EXPECT_EQ(unwrap(compressed[0].result), "C: 12 GB");
  EXPECT_TRUE(logs.contains(
      logger::Level::Error,
      "Error in scan compression for disk scan: InstallResult not supported for compressed scans"));
  EXPECT_TRUE(logs.contains(
      logger::Level::Error,
      "Error in scan compression for disk scan: ProgressEvent not supported for compressed scans"));

  // The plain conversion also keeps only the command result, without an error.
  const auto plain = convert_scan_results(list);
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].result, "C: 12 GB");
  // The reply's data: the array with each object's keys in ascending order, "" for no error.
  EXPECT_EQ(model::scans::serialize_scan_results(plain),
            R"([{"error":"","id":"disk","os":"windows","result":"C: 12 GB"}])");
}

TEST(ScanMetricTest, ValueListsItsKeysInAscendingOrder) {
  // Durations are written in milliseconds, run_in_sec is passed through, and the keys come out in
  // ascending order. The second call shows that quotes in the type are JSON-escaped.
  EXPECT_EQ(scan_metric_value(1234ms, 5, true, "checkin", 17ms),
            R"({"execution_time_as_millis":1234,"run_in_sec":5,"successful":true,)"
            R"("type":"checkin","waited_as_millis":17})");
  EXPECT_EQ(scan_metric_value(0ms, 0, false, "disk \"C\"", 0ms),
            R"({"execution_time_as_millis":0,"run_in_sec":0,"successful":false,)"
            R"("type":"disk \"C\"","waited_as_millis":0})");
}

}  // namespace
}  // namespace quarn::execution::scanning
