// The process's TLS roots prepared ahead of the first connection: a CA file that cannot be used
// is still reported, once, when the roots are first used (after the logger has started).

#include <gtest/gtest.h>

#include <string>

#include "net/connect.h"
#include "support/capture_logger.h"
#include "support/temp_dir.h"

namespace quarn::net {
namespace {

using quarn::testing::CaptureLogger;
using quarn::testing::ScopedEnv;
using quarn::testing::TempDir;

std::size_t warnings_naming(const CaptureLogger& logs, const std::string& text) {
  std::size_t n = 0;
  for (const auto& r : logs.records()) {
    if (r.level == log::Level::Warn && r.message.find(text) != std::string::npos) ++n;
  }
  return n;
}

TEST(TrustStore, PreparedRootsReportAnUnusableCaFileAtFirstUseOnly) {
  TempDir dir;
  const std::string bad = (dir / "not-a-ca.pem").string();
  quarn::testing::write_file(bad, "no certificate here\n");
  ScopedEnv env("SSL_CERT_FILE", bad);
  const std::string warning = "Unable to load CA certificates from SSL_CERT_FILE '" + bad + "'";

  CaptureLogger logs;
  prepare_trust_store();
  EXPECT_EQ(warnings_naming(logs, warning), 0u);

  auto first = make_client_tls_context();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(warnings_naming(logs, warning), 1u);

  // The same roots serve the next context: nothing is parsed or reported again.
  auto second = make_client_tls_context();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(warnings_naming(logs, warning), 1u);
}

}  // namespace
}  // namespace quarn::net
