// The floor the idle agent's memory is measured against: the least a program holds that has the
// agent's shared libraries loaded, one TLS client context on the agent's trust store (the system's
// hashed CA folder, or its bundle where there is no such folder, plus $SSL_CERT_FILE), one SQLite
// connection in WAL mode with a row written, and as many threads as the agent, all of them asleep.
// Nothing else runs: no event loop, no call into the other libraries beyond their own start-up
// code. What the agent holds beyond this program is the agent's own.
//   idle_reference DATABASE_FILE THREADS
//     THREADS: threads in all, the main thread included (at least 1)
// Ends on SIGINT or SIGTERM. bench_join_and_idle compares the libraries both processes map.

#include <acl/libacl.h>
#include <archive.h>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <pthread.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/acl.h>
#include <systemd/sd-daemon.h>
#include <unicode/utypes.h>
#include <zlib.h>

#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

// One function of each library the agent loads that nothing below calls: referenced, never
// called, so the linker keeps the library as a dependency and the loader maps it and runs its
// start-up code, as for the agent.
[[gnu::used]] const void* const kLoadedLibraries[] = {
    reinterpret_cast<const void*>(
        static_cast<std::string (*)(fmt::string_view, fmt::format_args)>(&fmt::vformat)),
    reinterpret_cast<const void*>(&pugi::get_memory_allocation_function),
    reinterpret_cast<const void*>(&archive_version_number),
    reinterpret_cast<const void*>(&zlibVersion),
    reinterpret_cast<const void*>(&u_errorName),
    reinterpret_cast<const void*>(&sd_booted),
    reinterpret_cast<const void*>(&acl_init),
};

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "idle_reference: %s\n", message.c_str());
  std::exit(2);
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

// The agent's client trust store: the hashed folder read lazily, the bundle only where there is
// no such folder, and the file $SSL_CERT_FILE names added to them.
SSL_CTX* make_tls_context() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) fail("no TLS context");
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  const char* folder = X509_get_default_cert_dir();
  if (!hashed_folder(folder) && X509_STORE_load_file(store, X509_get_default_cert_file()) != 1) {
    std::fprintf(stderr, "idle_reference: no system CA bundle\n");
  }
  X509_STORE_load_path(store, folder);
  if (const char* extra = std::getenv("SSL_CERT_FILE"); extra != nullptr && *extra != '\0') {
    if (X509_STORE_load_file(store, extra) != 1) fail(std::string("cannot load ") + extra);
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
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

  // Blocked before any thread starts, so only the main thread's sigwait takes them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  SSL_CTX* tls = make_tls_context();
  sqlite3* db = open_store(argv[1]);

  std::mutex mutex;
  std::condition_variable wake;
  bool stop = false;
  std::vector<std::thread> sleepers;
  for (unsigned i = 1; i < threads; ++i) {
    sleepers.emplace_back([&] {
      std::unique_lock lock(mutex);
      wake.wait(lock, [&] { return stop; });
    });
  }
  std::printf("idle_reference ready\n");
  std::fflush(stdout);
  int received = 0;
  sigwait(&stop_signals, &received);
  {
    std::lock_guard lock(mutex);
    stop = true;
  }
  wake.notify_all();
  for (auto& sleeper : sleepers) sleeper.join();
  sqlite3_close(db);
  SSL_CTX_free(tls);
  return 0;
}
