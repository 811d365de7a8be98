// The process's TLS roots: shared by every client context until $SSL_CERT_FILE changes, and
// prepared ahead of the first connection (a CA file that cannot be used is still reported, once,
// when the roots are first used, after the logger has started).

#include "net/trust_store.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/ssl/context.hpp>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/core/temp_dir.h"
#include "support/core/test_ca.h"
#include "support/logger/capture_logger.h"

namespace quarn::net {
namespace {

using quarn::testing::CaptureLogger;
using quarn::testing::ScopedEnv;
using quarn::testing::TempDir;

std::size_t warnings_naming(const CaptureLogger& logs, const std::string& text) {
  std::size_t n = 0;
  for (const auto& r : logs.records()) {
    if (r.level == logger::Level::Warn && r.message.find(text) != std::string::npos) ++n;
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

TEST(TrustStore, OnlyOpenSslHashedNamesMakeAFolderOfRoots) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // "name" a file, "name->target" a link
    bool hashed;
  } cases[] = {
      {"empty", {}, false},
      {"one hashed root", {"ca.pem", "9d04f354.0->ca.pem"}, true},
      {"a second root of one hash", {"9d04f354.1"}, true},
      {"a link to nothing", {"9d04f354.0->gone.pem"}, false},
      {"only PEM files", {"README", "ca.pem", "ca-certificates.crt"}, false},
      {"revocation lists", {"9d04f354.r0"}, false},
      {"upper-case hash", {"9D04F354.0"}, false},
      {"no sequence number", {"9d04f354."}, false},
      {"short hash", {"9d04f35.0"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const std::string& f : c.files) {
      const auto arrow = f.find("->");
      if (arrow == std::string::npos) {
        quarn::testing::write_file(dir / f, "pem\n");
      } else {
        std::filesystem::create_symlink(f.substr(arrow + 2), dir / f.substr(0, arrow));
      }
    }
    EXPECT_EQ(is_hashed_ca_folder(dir.path()), c.hashed);
  }
  TempDir dir;
  EXPECT_FALSE(is_hashed_ca_folder(dir / "missing"));
}

// The system bundle is not parsed where the hashed folder holds the same roots: a root of the
// bundle must still verify through the contexts' store.
TEST(TrustStore, SystemRootsAreTrustedThroughTheHashedFolder) {
  const char* bundle = X509_get_default_cert_file();
  if (!is_hashed_ca_folder(X509_get_default_cert_dir()) || !std::filesystem::exists(bundle)) {
    GTEST_SKIP() << "no hashed system CA folder and bundle here";
  }
  std::FILE* f = std::fopen(bundle, "r");
  ASSERT_NE(f, nullptr);
  X509* root = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  ASSERT_NE(root, nullptr);

  auto ctx = make_client_tls_context();
  ASSERT_TRUE(ctx.ok());
  X509_STORE* store = SSL_CTX_get_cert_store((*ctx)->native_handle());
  X509_STORE_CTX* check = X509_STORE_CTX_new();
  ASSERT_EQ(X509_STORE_CTX_init(check, store, root, nullptr), 1);
  // Roots near the end of their life may have expired; this is about finding the root.
  X509_VERIFY_PARAM_set_flags(X509_STORE_CTX_get0_param(check), X509_V_FLAG_NO_CHECK_TIME);
  const int verified = X509_verify_cert(check);
  EXPECT_EQ(verified, 1) << X509_verify_cert_error_string(X509_STORE_CTX_get_error(check));
  X509_STORE_CTX_free(check);
  X509_free(root);
}

// Every client context shares the one trust store of the process; a new $SSL_CERT_FILE makes a
// new one that trusts that file too, while contexts already made keep theirs.
TEST(ClientTlsContext, OneTrustStoreSharedUntilTheExtraFileChanges) {
  quarn::testing::ScopedEnv no_extra{"SSL_CERT_FILE", ""};
  auto a = make_client_tls_context();
  auto b = make_client_tls_context();
  ASSERT_TRUE(a.ok() && b.ok());
  X509_STORE* system_only = SSL_CTX_get_cert_store((*a)->native_handle());
  EXPECT_EQ(system_only, SSL_CTX_get_cert_store((*b)->native_handle()));

  auto count_roots = [](X509_STORE* store) {
    return sk_X509_OBJECT_num(X509_STORE_get0_objects(store));
  };
  const int system_roots = count_roots(system_only);
  {
    quarn::testing::ScopedEnv trust{"SSL_CERT_FILE", quarn::testing::test_ca().ca_cert.string()};
    auto c = make_client_tls_context();
    auto d = make_client_tls_context();
    ASSERT_TRUE(c.ok() && d.ok());
    X509_STORE* with_test_ca = SSL_CTX_get_cert_store((*c)->native_handle());
    EXPECT_NE(with_test_ca, system_only);
    EXPECT_EQ(with_test_ca, SSL_CTX_get_cert_store((*d)->native_handle()));
    EXPECT_EQ(count_roots(with_test_ca), system_roots + 1);
  }
  // The first contexts still hold the store they were made with.
  EXPECT_EQ(SSL_CTX_get_cert_store((*a)->native_handle()), system_only);
  EXPECT_EQ(count_roots(system_only), system_roots);
}

}  // namespace
}  // namespace quarn::net
