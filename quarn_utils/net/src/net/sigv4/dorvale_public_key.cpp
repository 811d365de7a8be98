/*
 * Supplies the backend key id and Ed25519 public key, each taken from a settings row in the
 * agent's SQLite database when one is stored, otherwise from the value built in at build time.
 * Each value is held in a process-wide OnceValue slot, so the database is read at most once per
 * slot until a test reset. read_setting opens a fresh read-only connection on every call, and
 * get_setting_or applies the fallback. load_public_key decodes the key text and logs why it fails,
 * and dorvale_public_key panics whenever its slot holds a failure.
 */
#include "net/sigv4/dorvale_public_key.h"

#include <sqlite3.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "core/crypto/base64.h"
#include "core/data_dir.h"
#include "core/panic.h"
#include "logger/logger.h"

namespace quarn::sigv4 {

namespace {

constexpr std::string_view kLogTarget = "quarn_utils::sigv4::dorvale_public_key::dorvale";

constexpr std::string_view kKeyIdSetting = "dorvale_public_key_id";
constexpr std::string_view kPublicKeySetting = "dorvale_public_key";
constexpr std::string_view kBuiltinKeyId = QUARN_BUILTIN_DORVALE_KEY_ID;
constexpr std::string_view kBuiltinPublicKey = QUARN_BUILTIN_DORVALE_PUBLIC_KEY;
constexpr const char* kInvalidKeyPanic = "Public key is not valid: ()";

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtFinalizer {
  void operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }
};

std::optional<std::string> read_setting(std::string_view key) {
  const std::string path = data_dir::database_file().string();
  sqlite3* raw = nullptr;
  // Read-only and nothing else: the file must exist already and is never created here.
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  std::unique_ptr<sqlite3, DbCloser> db(raw);
  if (rc != SQLITE_OK) return std::nullopt;
  // Waits up to 5000 ms on a locked database; a step that still fails gives nullopt, so the caller
  // gets its fallback.
  sqlite3_busy_timeout(db.get(), 5000);

  sqlite3_stmt* st_raw = nullptr;
  if (sqlite3_prepare_v2(db.get(), "SELECT value FROM settings WHERE key = ?", -1, &st_raw,
                         nullptr) != SQLITE_OK) {
    return std::nullopt;
  }
  std::unique_ptr<sqlite3_stmt, StmtFinalizer> st(st_raw);
  if (sqlite3_bind_text(st.get(), 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT) !=
      SQLITE_OK) {
    return std::nullopt;
  }
  if (sqlite3_step(st.get()) != SQLITE_ROW) return std::nullopt;
  // A NULL or non-text value, such as an integer, counts as missing.
  if (sqlite3_column_type(st.get(), 0) != SQLITE_TEXT) return std::nullopt;
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st.get(), 0));
  const int len = sqlite3_column_bytes(st.get(), 0);
  // The text is copied with its byte length before the next step, which may invalidate the
  // pointer.
  std::string value(text != nullptr ? text : "", static_cast<std::size_t>(len));
  // A key stored in two rows returns SQLITE_ROW here, so it is treated as missing too.
  if (sqlite3_step(st.get()) != SQLITE_DONE) return std::nullopt;
  return value;
}

// A value computed once, on first use, under a lock that other first users wait on. A failed
// computation is remembered and not tried again.
template <class T>
class OnceValue {
 public:
  enum State : int { kEmpty = 0, kReady = 1, kFailed = 2 };

  template <class Compute>
  const T* get(Compute&& compute) {
    // This acquire load pairs with the release store below, so a thread that sees kReady also sees
    // value_ without taking the lock.
    int s = state_.load(std::memory_order_acquire);
    if (s == kEmpty) {
      std::lock_guard<std::mutex> lock(mu_);
      // This second check under the lock stops a thread that waited on the mutex from computing
      // again.
      s = state_.load(std::memory_order_relaxed);
      if (s == kEmpty) {
        value_ = compute();
        // An empty optional from compute becomes kFailed, and later calls return null without
        // retrying.
        s = value_ ? kReady : kFailed;
        state_.store(s, std::memory_order_release);
      }
    }
    return s == kReady ? &*value_ : nullptr;
  }

  void reset() {
    std::lock_guard<std::mutex> lock(mu_);
    value_.reset();
    state_.store(kEmpty, std::memory_order_release);
  }

 private:
  std::mutex mu_;
  std::atomic<int> state_{kEmpty};
  std::optional<T> value_;
};

OnceValue<std::string>& key_id_slot() {
  static OnceValue<std::string> slot;
  return slot;
}

OnceValue<crypto::Ed25519PublicKey>& public_key_slot() {
  static OnceValue<crypto::Ed25519PublicKey> slot;
  return slot;
}

std::optional<crypto::Ed25519PublicKey> load_public_key() {
  const std::string text = get_setting_or(kPublicKeySetting, kBuiltinPublicKey);
  auto bytes = crypto::base64_decode(text);
  if (!bytes) {
    QLOG_ERROR("Public key is not valid: {}", bytes.error().display());
    return std::nullopt;
  }
  auto key = crypto::Ed25519PublicKey::from_bytes(*bytes);
  if (!key) {
    QLOG_ERROR("Public key is not valid: {}", key.error().display());
    return std::nullopt;
  }
  return std::move(*key);
}

}  // namespace

std::string get_setting_or(std::string_view key, std::string_view fallback) {
  auto value = read_setting(key);
  return value ? std::move(*value) : std::string(fallback);
}

const std::string& dorvale_public_key_id() {
  return *key_id_slot().get(
      [] { return std::optional<std::string>(get_setting_or(kKeyIdSetting, kBuiltinKeyId)); });
}

const crypto::Ed25519PublicKey& dorvale_public_key() {
  const crypto::Ed25519PublicKey* key = public_key_slot().get(&load_public_key);
  // The slot keeps the failure, so every later call panics without reading the database again.
  if (key == nullptr) panic(kInvalidKeyPanic);
  return *key;
}

namespace testing {
void reset_dorvale_public_key() {
  key_id_slot().reset();
  public_key_slot().reset();
}
}  // namespace testing

}  // namespace quarn::sigv4
