/*
 * Fetches a release manifest over HTTP, checks its signature and reads the signed body into a
 * `Manifest`. `poll_manifest` builds a client without user agent or proxy, sends a GET with
 * `os=windows`, the key id and the device id, and treats any 4xx reply as "no manifest". The
 * verified text goes to `deserialize`, which feeds nlohmann's SAX events to `ManifestSax` instead
 * of building a JSON tree. That handler takes either an object with the named keys or an array of
 * six positional values, and records only the first error. It rejects duplicates, non-string
 * values and missing required fields.
 */
#include "manifest.h"

#include <fmt/format.h>

#include <array>
#include <boost/url/url.hpp>
#include <nlohmann/json.hpp>

#include "logger/logger.h"
#include "net/connect.h"
#include "sigv4/dorvale_public_key.h"
#include "sigv4/sign_kiv.h"

namespace quarn::manifest {

namespace {

constexpr std::string_view kLogTarget = "quarn_utils::manifest";

constexpr std::size_t kFieldCount = 6;
// The position of each key is both its slot in `values_` and its index when the manifest is an
// array, so reordering these changes the array form; the first `kRequired` entries are the
// mandatory ones.
constexpr std::array<std::string_view, kFieldCount> kKeys = {
    "version", "sha256", "url", "updater_version", "updater_sha256", "updater_url"};
constexpr std::size_t kRequired = 3;  // the first three keys
// `open` counts every nested container, including skipped ones, so a value nested deeper than 128
// levels anywhere aborts the parse.
constexpr int kMaxDepth = 128;

// Reads the manifest from the parser's events without building a tree: only the top level is
// looked at, values of unknown keys are skipped at any depth.
class ManifestSax {
 public:
  using json = nlohmann::json;

  bool null() { return scalar("null", nullptr); }
  bool boolean(bool b) { return scalar(fmt::format("boolean `{}`", b), nullptr); }
  bool number_integer(json::number_integer_t v) {
    return scalar(fmt::format("integer `{}`", v), nullptr);
  }
  bool number_unsigned(json::number_unsigned_t v) {
    return scalar(fmt::format("integer `{}`", v), nullptr);
  }
  bool number_float(json::number_float_t v, const std::string&) {
    return scalar(fmt::format("floating point `{}`", v), nullptr);
  }
  // The text is handed over by pointer so `scalar` can move it into its slot; the empty
  // description is unused because `quoted` builds the message for strings.
  bool string(std::string& s) { return scalar(std::string(), &s); }
  bool binary(json::binary_t&) { return scalar("bytes", nullptr); }

  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  // Only keys of the top-level object matter. `slot_` is reset first, so an unknown key leaves -1
  // and its value is skipped; `{"version":"1","version":"2"}` fails on the second key.
  bool key(std::string& k) {
    if (depth_ != 1) return true;
    slot_ = -1;
    for (std::size_t i = 0; i < kFieldCount; ++i) {
      if (kKeys[i] != k) continue;
      if (seen_[i]) return error(fmt::format("duplicate field `{}`", k));
      seen_[i] = true;
      slot_ = static_cast<int>(i);
    }
    return true;
  }

  // The parser's own message becomes the failure unless the handler already recorded one.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    return error(ex.what());
  }

  const std::optional<std::string>& failure() const { return error_; }

  // The record read (valid when the parse succeeded: the required values are then present).
  Manifest take() {
    Manifest m;
    m.version = values_[0].value_or("");
    m.sha256 = values_[1].value_or("");
    m.url = values_[2].value_or("");
    m.updater_version = std::move(values_[3]);
    m.updater_sha256 = std::move(values_[4]);
    m.updater_url = std::move(values_[5]);
    return m;
  }

 private:
  enum class Root { None, Object, Array };

  // The first message wins, and returning false makes `sax_parse` stop at once.
  bool error(std::string message) {
    if (!error_) error_ = std::move(message);
    return false;
  }

  // The field the next top-level value goes to: -1 skips it; none (with the error set) for an
  // array longer than the record.
  std::optional<int> take_slot() {
    // For an object, the slot was chosen by the preceding `key` call.
    if (root_ == Root::Object) return slot_;
    // For an array each top-level element takes the next index: a seventh element has index 6 and
    // fails with "invalid length 7".
    const std::size_t index = elements_++;
    if (index >= kFieldCount) {
      error(fmt::format("invalid length {}, expected struct Manifest with 6 elements", index + 1));
      return std::nullopt;
    }
    return static_cast<int>(index);
  }

  bool scalar(const std::string& found, std::string* text) {
    // A bare top-level scalar is not a manifest; a string is shown JSON-quoted in the message.
    if (depth_ == 0) {
      return error(fmt::format("invalid type: {}, expected struct Manifest",
                               text != nullptr ? quoted(*text) : found));
    }
    if (depth_ != 1) return true;
    auto slot = take_slot();
    if (!slot) return false;
    const int field = *slot;
    if (field < 0) return true;
    if (text == nullptr) {
      // Null is accepted only for the optional fields at index 3 to 5, which then stay empty; null
      // in a required field is a type error.
      if (found == "null" && static_cast<std::size_t>(field) >= kRequired) return true;
      return error(fmt::format("invalid type: {}, expected a string", found));
    }
    target(static_cast<std::size_t>(field)) = std::move(*text);
    return true;
  }

  // At depth 0 this records whether the root is an object or an array. At depth 1 a nested
  // container is allowed only as the value of an unknown key.
  bool open(bool object) {
    if (depth_ == 0) {
      root_ = object ? Root::Object : Root::Array;
    } else if (depth_ == 1) {
      auto slot = take_slot();
      if (!slot) return false;
      if (*slot >= 0) {
        return error(
            fmt::format("invalid type: {}, expected a string", object ? "map" : "sequence"));
      }
    }
    // Depth is raised before the check, so the 129th nested level fails.
    if (++depth_ > kMaxDepth) return error("recursion limit exceeded");
    return true;
  }

  // On returning to depth 0, an array must have had all six elements (extra ones were already
  // rejected), and an object must have seen the three required keys.
  bool close() {
    --depth_;
    if (depth_ != 0) return true;
    if (root_ == Root::Array) {
      if (elements_ < kFieldCount) {
        return error(
            fmt::format("invalid length {}, expected struct Manifest with 6 elements", elements_));
      }
      return true;
    }
    for (std::size_t i = 0; i < kRequired; ++i) {
      if (!seen_[i]) return error(fmt::format("missing field `{}`", kKeys[i]));
    }
    return true;
  }

  static std::string quoted(const std::string& s) {
    // `dump` escapes and quotes the text as JSON.
    return fmt::format("string {}", nlohmann::json(s).dump());
  }

  std::optional<std::string>& target(std::size_t field) { return values_[field]; }

  int depth_ = 0;
  Root root_ = Root::None;
  int slot_ = -1;
  std::size_t elements_ = 0;
  std::array<bool, kFieldCount> seen_{};
  std::array<std::optional<std::string>, kFieldCount> values_{};
  std::optional<std::string> error_;
};

}  // namespace

Result<Manifest> Manifest::deserialize(std::string_view text) {
  ManifestSax sax;
  // With strict parsing, anything after the first JSON value is an error.
  const bool ok = nlohmann::json::sax_parse(text, &sax, nlohmann::json::input_format_t::json, true);
  if (!ok || sax.failure()) {
    // The fallback covers a parser failure that left no message.
    return fail(sax.failure().value_or("invalid manifest"));
  }
  return sax.take();
}

Result<std::optional<Manifest>> poll_manifest(boost::urls::url_view url,
                                              std::optional<std::string> device_id) {
  // Uses a default client configuration.
  return poll_manifest(url, std::move(device_id), net::HttpClientConfig{});
}

Result<std::optional<Manifest>> poll_manifest(boost::urls::url_view url,
                                              std::optional<std::string> device_id,
                                              net::HttpClientConfig config) {
  QLOG_INFO("Polling manifest from {}", net::redact_url(url));

  // No user agent and no proxy: the manifest comes straight from the backend.
  config.user_agent.clear();
  config.proxy.reset();
  auto client = net::HttpClient::build(std::move(config));
  if (!client) return fail(client.error().to_error());

  net::Request request;
  request.method = "GET";
  request.url = boost::urls::url(url);
  // The query parameter is appended to a copy of `url`, so the caller's URL is unchanged.
  request.url.params().append({"os", "windows"});
  request.add_header(std::string(sigv4::kKeyIdHeader), sigv4::dorvale_public_key_id());
  // An absent device id is still sent, as an empty header.
  request.add_header("device-id", device_id.value_or(""));

  auto response = client->send_blocking(std::move(request));
  if (!response) return fail(response.error().to_error());

  // Any 4xx means no manifest is published and yields an empty optional. Other statuses, 5xx
  // included, go on to signature verification.
  if (response->status >= 400 && response->status <= 499) {
    QLOG_DEBUG("No release manifest available");
    return std::optional<Manifest>();
  }

  // Only the verified body is parsed; headers and body are consumed here.
  auto verified = sigv4::verify_response(std::move(response->headers), std::move(response->body));
  if (!verified) {
    return fail(
        fmt::format("Manifest signature can't be verified: {}", sigv4::display(verified.error())));
  }
  auto manifest = Manifest::deserialize(*verified);
  if (!manifest) return fail(std::move(manifest).error());
  return std::optional<Manifest>(std::move(*manifest));
}

}  // namespace quarn::manifest
