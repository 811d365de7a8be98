#pragma once

// A test certificate authority made at test time with the `openssl` command: a CA, a server
// certificate for 127.0.0.1, ::1 and localhost, and one for another host name. Made once per
// test process (in a temporary folder removed at exit) and shared by every test.

#include <filesystem>

namespace quarn::testing {

struct TestCa {
  std::filesystem::path ca_cert;      // the CA (PEM); trust it with SSL_CERT_FILE
  std::filesystem::path server_cert;  // 127.0.0.1, ::1, localhost; signed by the CA
  std::filesystem::path server_key;
  std::filesystem::path wrong_host_cert;  // only "wrong-host.invalid"; signed by the CA
  std::filesystem::path wrong_host_key;
};

// The certificates, made on first use. Throws std::runtime_error when openssl fails.
const TestCa& test_ca();

}  // namespace quarn::testing
