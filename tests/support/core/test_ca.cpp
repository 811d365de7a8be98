/*
 * Generates a throwaway CA and two leaf certificates by running openssl, all inside one TempDir.
 * make() has to create the CA key and certificate before make_leaf, because the leaves are signed
 * with them. test_ca() builds everything once with call_once and keeps the result in a
 * function-level static, so the files live until static destruction at process exit.
 */
#include "support/core/test_ca.h"

#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "support/core/temp_dir.h"

namespace quarn::testing {

namespace {

// Output is discarded; any nonzero result from system() throws, with the command in the message.
void run(const std::string& command) {
  const std::string quiet = command + " >/dev/null 2>&1";
  if (std::system(quiet.c_str()) != 0) {
    throw std::runtime_error("openssl failed: " + command);
  }
}

// Wraps a path in single quotes for the shell.
std::string q(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

// Keeps the TempDir alive beside the paths, since its destructor deletes the files they name.
struct Made {
  TempDir dir;
  TestCa ca;
};

// Writes the extension file, a key and a signing request, then signs the request with the CA;
// `cert` and `key` receive the resulting paths.
void make_leaf(const std::filesystem::path& dir, const std::string& name, const std::string& cn,
               const std::string& san, const TestCa& ca, std::filesystem::path& cert,
               std::filesystem::path& key) {
  key = dir / (name + ".key");
  cert = dir / (name + ".pem");
  const auto csr = dir / (name + ".csr");
  const auto ext = dir / (name + ".ext");
  {
    std::ofstream out(ext);
    out << "subjectAltName=" << san << "\n"
        << "basicConstraints=CA:FALSE\n"
        << "keyUsage=critical,digitalSignature\n"
        << "extendedKeyUsage=serverAuth\n";
  }
  // A P-256 key, left unencrypted by -nodes so tests can load it without a passphrase.
  run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + q(key) +
      " -out " + q(csr) + " -subj '/CN=" + cn + "'");
  // -CAcreateserial writes a serial file next to the CA files in the same folder.
  run("openssl x509 -req -in " + q(csr) + " -CA " + q(ca.ca_cert) + " -CAkey " + q(dir / "ca.key") +
      " -CAcreateserial -out " + q(cert) + " -days 3650 -extfile " + q(ext));
}

std::unique_ptr<Made> make() {
  auto m = std::make_unique<Made>();
  m->ca.ca_cert = m->dir / "ca.pem";
  run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
      q(m->dir / "ca.key") + " -out " + q(m->ca.ca_cert) +
      " -days 3650 -subj '/CN=quarn test CA' -addext 'basicConstraints=critical,CA:TRUE'"
      " -addext 'keyUsage=critical,keyCertSign,cRLSign'");
  make_leaf(m->dir.path(), "server", "localhost", "IP:127.0.0.1,IP:::1,DNS:localhost", m->ca,
            m->ca.server_cert, m->ca.server_key);
  make_leaf(m->dir.path(), "wrong-host", "wrong-host.invalid", "DNS:wrong-host.invalid", m->ca,
            m->ca.wrong_host_cert, m->ca.wrong_host_key);
  return m;
}

}  // namespace

const TestCa& test_ca() {
  static std::once_flag once;
  static std::unique_ptr<Made> made;
  // If make() throws, call_once does not mark the flag, so the next call tries again.
  std::call_once(once, [] { made = make(); });
  return made->ca;
}

}  // namespace quarn::testing
