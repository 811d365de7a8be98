// The floor the agent's idle footprint is measured against: a small program that maps the same
// shared libraries as kiv-lumo-agent, builds one TLS client context on the same trust store (the
// system CA folder, or its bundle, plus $SSL_CERT_FILE), keeps one SQLite connection open in WAL
// mode and runs the same number of threads on one Asio event loop, then idles until SIGINT or
// SIGTERM. What it holds resident is what any program doing this much pays; the rest of the agent's
// resident memory is the agent's own. Run by the idle-footprint test (bench/join_and_idle.sh).
//   idle_reference DATABASE_FILE THREADS
//     THREADS: threads in all, the main thread included (at least 1)

#include <acl/libacl.h>
#include <archive.h>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sqlite3.h>
#include <sys/acl.h>
#include <systemd/sd-daemon.h>
#include <unicode/utypes.h>
#include <zlib.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/url/parse.hpp>
#include <charconv>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace asio = boost::asio;

namespace {

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "idle_reference: %s\n", message.c_str());
  std::exit(2);
}

// One call into each library the agent links that nothing below calls anyway, so the linker keeps
// every one of them as a dependency (as the agent's binary does) and each runs its start-up code.
void touch_linked_libraries() {
  pugi::xml_document document;
  const bool xml = document.load_string("<a/>");
  acl_t acl = acl_init(1);
  if (acl != nullptr) acl_free(acl);
  const std::string line =
      fmt::format("archive {} zlib {} icu {} systemd {} xml {} url {}", archive_version_number(),
                  zlibVersion(), u_errorName(U_ZERO_ERROR), sd_booted(), xml,
                  boost::urls::parse_uri("https://127.0.0.1/").has_value());
  std::fprintf(stdout, "%s\n", line.c_str());
}

// Whether the folder holds roots under OpenSSL's hashed names ("9d04f354.0").
bool hashed_folder(const char* folder) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() > 9 && name[8] == '.' && name.find_first_not_of("0123456789abcdef") == 8 &&
        name.find_first_not_of("0123456789", 9) == std::string::npos) {
      return true;
    }
  }
  return false;
}

// The client trust store the agent builds: the system's hashed folder (read lazily), its bundle
// only where there is no such folder, and the file $SSL_CERT_FILE names added to them.
asio::ssl::context make_tls_context() {
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) fail("no X509 store");
  const char* folder = X509_get_default_cert_dir();
  if (!hashed_folder(folder) && X509_STORE_load_file(store, X509_get_default_cert_file()) != 1) {
    std::fprintf(stderr, "idle_reference: no system CA bundle\n");
  }
  X509_STORE_load_path(store, folder);
  if (const char* extra = std::getenv("SSL_CERT_FILE"); extra != nullptr && *extra != '\0') {
    if (X509_STORE_load_file(store, extra) != 1) fail(std::string("cannot load ") + extra);
  }
  SSL_CTX_set1_cert_store(ctx.native_handle(), store);
  X509_STORE_free(store);
  ctx.set_verify_mode(asio::ssl::verify_peer);
  return ctx;
}

sqlite3* open_store(const std::string& file) {
  sqlite3* db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) fail("cannot open " + file);
  const char* setup =
      "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
      "CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT);"
      "INSERT OR REPLACE INTO settings VALUES ('started', datetime('now'));";
  char* error = nullptr;
  if (sqlite3_exec(db, setup, nullptr, nullptr, &error) != SQLITE_OK) {
    fail(std::string("cannot set up the database: ") + (error != nullptr ? error : "?"));
  }
  return db;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) fail("usage: idle_reference DATABASE_FILE THREADS");
  const std::string_view count_text = argv[2];
  unsigned threads = 0;
  const auto parsed =
      std::from_chars(count_text.data(), count_text.data() + count_text.size(), threads);
  if (parsed.ec != std::errc() || threads == 0) fail("THREADS must be a number of at least 1");
  std::setlocale(LC_CTYPE, "C.UTF-8");
  touch_linked_libraries();
  asio::ssl::context tls = make_tls_context();
  sqlite3* db = open_store(argv[1]);

  asio::io_context ioc;
  auto work = asio::make_work_guard(ioc);
  asio::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) { work.reset(), ioc.stop(); });
  std::vector<std::thread> workers;
  for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&ioc] { ioc.run(); });
  std::fflush(stdout);
  ioc.run();
  for (auto& worker : workers) worker.join();
  sqlite3_close(db);
  return 0;
}
