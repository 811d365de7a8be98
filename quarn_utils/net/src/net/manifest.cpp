#include "net/manifest.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/url/url.hpp>
#include <nlohmann/json.hpp>

#include "json/text.h"
#include "logger/logger.h"
#include "net/sigv4/dorvale_public_key.h"
#include "net/sigv4/sign_kiv.h"
#include "net/url.h"

namespace quarn::manifest {

namespace {

constexpr std::string_view kLogTarget = "quarn_utils::manifest";

constexpr std::size_t kFieldCount = 6;
constexpr std::array<std::string_view, kFieldCount> kKeys = {
    "version", "sha256", "url", "updater_version", "updater_sha256", "updater_url"};
constexpr std::size_t kRequired = 3;  // the first three keys

// Reads the manifest straight from the parser's events, without building a tree: only the top
// level is looked at, and the values of unknown keys are skipped at any depth (the parser keeps
// its own stack, so a deep value costs no recursion). Every error is tied to its place.
class ManifestSax {
 public:
  using json = nlohmann::json;

  explicit ManifestSax(std::string_view text) : text_(text), cur_(text.data()) {}
  const char** sink() { return &cur_; }

  bool null() { return scalar("null", nullptr, token_begin(), pos()); }
  bool boolean(bool b) {
    return scalar(fmt::format("boolean `{}`", b), nullptr, token_begin(), pos());
  }
  bool number_integer(json::number_integer_t v) { return number(fmt::format("integer `{}`", v)); }
  bool number_unsigned(json::number_unsigned_t v) { return number(fmt::format("integer `{}`", v)); }
  bool number_float(json::number_float_t v, const std::string&) {
    return number(fmt::format("floating point `{}`", json_text::format_float(v)));
  }
  bool string(std::string& s) { return scalar(std::string(), &s, token_begin(), pos()); }
  bool binary(json::binary_t&) { return true; }

  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& k) {
    last_end_ = pos();
    if (depth_ != 1) return true;
    slot_ = -1;
    for (std::size_t i = 0; i < kFieldCount; ++i) {
      if (kKeys[i] != k) continue;
      if (seen_[i]) return error(fmt::format("duplicate field `{}`", k), pos());
      seen_[i] = true;
      slot_ = static_cast<int>(i);
    }
    return true;
  }

  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) {
    std::string message = json_text::syntax_message(ex.what(), text_, position);
    std::size_t at = std::min(position, text_.size());
    if (json_text::blamed_at_token(message)) at = std::min(token_begin() + 1, text_.size());
    return error(std::move(message), at);
  }

  // The first error with its place, if any.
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

  std::size_t pos() const { return static_cast<std::size_t>(cur_ - text_.data()); }

  // The first byte of the token that ends at the current position: past white space and the
  // separators that stand between tokens.
  std::size_t token_begin() const {
    std::size_t i = last_end_;
    while (i < text_.size() && (json_text::is_ws(text_[i]) || text_[i] == ',' || text_[i] == ':')) {
      ++i;
    }
    return i;
  }

  bool error(std::string message, std::size_t at) {
    if (!error_) error_ = message + json_text::place(text_, at);
    return false;
  }

  // The field the next top-level value goes to: -1 skips it; none (with the error set) for an
  // array longer than the record, blamed at the surplus element.
  std::optional<int> take_slot(std::size_t begin) {
    if (root_ == Root::Object) return slot_;
    const std::size_t index = elements_++;
    if (index >= kFieldCount) {
      error("trailing characters", begin + 1);
      return std::nullopt;
    }
    return static_cast<int>(index);
  }

  bool number(const std::string& found) {
    const std::size_t begin = token_begin();
    if (auto at = json_text::leading_zero(text_, begin)) return error("invalid number", *at);
    return scalar(found, nullptr, begin, json_text::number_end(text_, begin));
  }

  bool scalar(const std::string& found, std::string* text, std::size_t begin, std::size_t end) {
    last_end_ = end;
    if (depth_ == 0) {
      return error(fmt::format("invalid type: {}, expected struct Manifest",
                               text != nullptr ? "string " + json_text::debug_quote(*text) : found),
                   end);
    }
    if (depth_ != 1) return true;
    auto slot = take_slot(begin);
    if (!slot) return false;
    const int field = *slot;
    if (field < 0) return true;
    if (text == nullptr) {
      if (found == "null" && static_cast<std::size_t>(field) >= kRequired) return true;
      return error(fmt::format("invalid type: {}, expected a string", found), end);
    }
    values_[static_cast<std::size_t>(field)] = std::move(*text);
    return true;
  }

  bool open(bool object) {
    const std::size_t begin = pos() - 1;
    last_end_ = pos();
    if (depth_ == 0) {
      root_ = object ? Root::Object : Root::Array;
    } else if (depth_ == 1) {
      auto slot = take_slot(begin);
      if (!slot) return false;
      if (*slot >= 0) {
        return error(
            fmt::format("invalid type: {}, expected a string", object ? "map" : "sequence"),
            begin + 1);
      }
    }
    ++depth_;
    return true;
  }

  bool close() {
    last_end_ = pos();
    --depth_;
    if (depth_ != 0) return true;
    if (root_ == Root::Array) {
      if (elements_ < kFieldCount) {
        return error(
            fmt::format("invalid length {}, expected struct Manifest with 6 elements", elements_),
            pos());
      }
      return true;
    }
    for (std::size_t i = 0; i < kRequired; ++i) {
      if (!seen_[i]) return error(fmt::format("missing field `{}`", kKeys[i]), pos());
    }
    return true;
  }

  std::string_view text_;
  const char* cur_;
  std::size_t last_end_ = 0;
  std::size_t depth_ = 0;
  Root root_ = Root::None;
  int slot_ = -1;
  std::size_t elements_ = 0;
  std::array<bool, kFieldCount> seen_{};
  std::array<std::optional<std::string>, kFieldCount> values_{};
  std::optional<std::string> error_;
};

}  // namespace

Result<Manifest> Manifest::deserialize(std::string_view text) {
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
    // nlohmann skips a byte order mark; a JSON text must not start with one.
    return fail("expected value" + json_text::place(text, 1));
  }
  ManifestSax sax(text);
  json_text::TrackingIter first{text.data(), sax.sink()};
  json_text::TrackingIter last{text.data() + text.size(), sax.sink()};
  const bool ok = nlohmann::json::sax_parse(first, last, &sax, nlohmann::json::input_format_t::json,
                                            true, false);
  if (sax.failure()) return fail(*sax.failure());
  if (!ok) return fail("EOF while parsing a value" + json_text::place(text, text.size()));
  return sax.take();
}

Result<std::optional<Manifest>> poll_manifest(boost::urls::url_view url,
                                              std::optional<std::string> device_id) {
  return poll_manifest(url, std::move(device_id), net::HttpClientConfig{});
}

Result<std::optional<Manifest>> poll_manifest(boost::urls::url_view url,
                                              std::optional<std::string> device_id,
                                              net::HttpClientConfig config,
                                              const platform::SystemProxy& system_proxy) {
  QLOG_INFO("Polling manifest from {}", net::redact_url(url));

  net::Request request;
  request.method = "GET";
  request.url = boost::urls::url(url);
  request.url.params().append({"os", "windows"});

  // A client of its own with the default settings: no user agent, and the machine's proxy
  // configuration rather than the agent's `proxy` setting.
  config.user_agent.clear();
  config.proxy = system_proxy.for_url(request.url);
  auto client = net::HttpClient::build(std::move(config));
  if (!client) return fail(client.error().to_error());

  request.add_header(std::string(sigv4::kKeyIdHeader), sigv4::dorvale_public_key_id());
  request.add_header("device-id", device_id.value_or(""));

  auto response = client->send_blocking(std::move(request));
  if (!response) return fail(response.error().to_error());

  if (response->status >= 400 && response->status <= 499) {
    QLOG_DEBUG("No release manifest available");
    return std::optional<Manifest>();
  }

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
