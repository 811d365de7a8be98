// The TLS client context and the one trust store of the process that every context shares.

#include "net/trust_store.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <boost/asio/ssl/context.hpp>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "logger/logger.h"
#include "net/transport_detail.h"

namespace quarn::net {

namespace detail {

std::string openssl_error_text() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

}  // namespace detail

namespace {
constexpr std::string_view kLogTarget = "quarn_utils::net::connect";

namespace ssl = boost::asio::ssl;
using detail::openssl_error_text;

// The roots every client context trusts, parsed once for the process: the system bundle alone
// costs about 20 ms and most of a megabyte of heap per parse. OpenSSL's store is safe to share
// between contexts and threads. It is built again only when $SSL_CERT_FILE names another file
// (tests point it at their own CAs).
struct TrustStoreCell {
  std::mutex mu;
  X509_STORE* store = nullptr;
  std::string built_for;
  // Why a CA file could not be used, not logged yet: a store prepared before the logger started
  // reports them when it is first used, as one built then would.
  std::vector<std::string> pending_warnings;
};

TrustStoreCell& trust_store_cell() {
  // Never destroyed: a start-up that ends early may leave the preparing thread still at work.
  static TrustStoreCell* cell = new TrustStoreCell;
  return *cell;
}

std::string ssl_cert_file() {
  const char* extra_env = std::getenv("SSL_CERT_FILE");
  return extra_env != nullptr ? extra_env : "";
}

}  // namespace

bool is_hashed_ca_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return false;
  for (const std::filesystem::directory_entry& entry : it) {
    // c_rehash names: eight hex digits of the subject hash, a dot, a sequence number.
    const std::string name = entry.path().filename().string();
    const std::size_t dot = name.find('.');
    if (dot != 8 || name.size() == 9) continue;
    const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (!std::all_of(name.begin(), name.begin() + 8, hex)) continue;
    if (!std::all_of(name.begin() + 9, name.end(), digit)) continue;
    if (entry.is_regular_file(ec)) return true;  // follows the usual link to the PEM file
  }
  return false;
}

namespace {

// Builds the store for `extra` into the cell when it holds none for it. Logs nothing. The cell's
// lock is held.
void build_trust_store_locked(TrustStoreCell& cell, const std::string& extra) {
  if (cell.store != nullptr && extra == cell.built_for) return;
  X509_STORE* fresh = X509_STORE_new();
  if (fresh == nullptr) return;
  std::vector<std::string> warnings;
  // The system store: the compiled-in hashed folder and bundle, not the environment overrides,
  // so that $SSL_CERT_FILE adds to the system's roots instead of replacing them. The folder is
  // read lazily, a root when a chain needs it; the bundle (the same roots, from the same
  // update-ca-certificates run) is parsed whole, which costs about 20 ms and most of a megabyte
  // of heap, so it is read only when the folder holds no hashed roots.
  const char* bundle = X509_get_default_cert_file();
  const char* folder = X509_get_default_cert_dir();
  std::error_code fec;
  const bool folder_hashed = folder != nullptr && is_hashed_ca_folder(folder);
  if (!folder_hashed && bundle != nullptr && std::filesystem::exists(bundle, fec)) {
    if (X509_STORE_load_file(fresh, bundle) != 1) {
      warnings.push_back(fmt::format("Unable to load the system CA bundle '{}': {}", bundle,
                                     openssl_error_text()));
    }
  }
  if (folder != nullptr && std::filesystem::is_directory(folder, fec)) {
    if (X509_STORE_load_path(fresh, folder) != 1) {
      warnings.push_back(
          fmt::format("Unable to use the system CA folder '{}': {}", folder, openssl_error_text()));
    }
  }
  if (!extra.empty() && X509_STORE_load_file(fresh, extra.c_str()) != 1) {
    warnings.push_back(fmt::format("Unable to load CA certificates from SSL_CERT_FILE '{}': {}",
                                   extra, openssl_error_text()));
  }
  ERR_clear_error();
  // Contexts made with the old store keep their own reference to it.
  if (cell.store != nullptr) X509_STORE_free(cell.store);
  cell.store = fresh;
  cell.built_for = extra;
  cell.pending_warnings = std::move(warnings);
}

// The shared store for the current $SSL_CERT_FILE, built when needed, its warnings logged. Gives
// a new reference; null when no store can be made.
X509_STORE* shared_trust_store() {
  const std::string extra = ssl_cert_file();
  TrustStoreCell& cell = trust_store_cell();
  std::vector<std::string> warnings;
  X509_STORE* store = nullptr;
  {
    std::lock_guard<std::mutex> lock(cell.mu);
    build_trust_store_locked(cell, extra);
    if (cell.store == nullptr || cell.built_for != extra) return nullptr;
    warnings = std::move(cell.pending_warnings);
    cell.pending_warnings.clear();
    store = cell.store;
    X509_STORE_up_ref(store);
  }
  for (const std::string& warning : warnings) QLOG_WARN("{}", warning);
  return store;
}

}  // namespace

core::Result<TlsContextPtr, HttpError> make_client_tls_context() {
  TlsContextPtr ctx;
  try {
    ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  } catch (const std::exception& e) {
    return core::fail(HttpError(HttpErrorKind::Tls, "TLS client context cannot be created",
                                core::Error(e.what())));
  }
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  ctx->set_verify_mode(ssl::verify_peer);
  X509_STORE* store = shared_trust_store();
  if (store == nullptr) {
    return core::fail(HttpError(HttpErrorKind::Tls, "TLS trust store cannot be created"));
  }
  SSL_CTX_set1_cert_store(native, store);
  X509_STORE_free(store);
  return ctx;
}

void prepare_trust_store() {
  const std::string extra = ssl_cert_file();
  TrustStoreCell& cell = trust_store_cell();
  std::lock_guard<std::mutex> lock(cell.mu);
  build_trust_store_locked(cell, extra);
}

}  // namespace quarn::net
