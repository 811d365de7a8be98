/*
 * Reads and writes the release manifest as a JSON record of six fields, and fetches it with a
 * blocking HTTP GET whose response must carry a valid signature. poll_manifest adds the os query
 * parameter and builds a one-off client from the given config with the machine's proxy. It sends
 * the key id and device id headers, treats any 4xx as no manifest, and parses only the text
 * returned by signature verification.
 */
#include "net/manifest.h"

#include <fmt/format.h>

#include "json/rules.h"
#include "logger/logger.h"
#include "net/dorvale_public_key.h"
#include "net/sign_kiv.h"
#include "net/url.h"

namespace quarn::net {

namespace {

constexpr std::string_view kLogTarget = "quarn_utils::manifest";

// Built once on first use. The same field table serves both reading and writing, so the two stay
// in step.
const json::Record<Manifest>& manifest_record() {
  static const json::Record<Manifest> r(
      "Manifest", {json::field("version", &Manifest::version),
                   json::field("sha256", &Manifest::sha256), json::field("url", &Manifest::url),
                   json::field("updater_version", &Manifest::updater_version),
                   json::field("updater_sha256", &Manifest::updater_sha256),
                   json::field("updater_url", &Manifest::updater_url)});
  return r;
}

}  // namespace

core::Result<Manifest> Manifest::deserialize(std::string_view text) {
  return json::read_text(text, json_read);
}

json::Read<Manifest> Manifest::json_read(json::Val v, const json::Ctx& c) {
  return manifest_record().read(v, c);
}

void Manifest::json_write(json::Writer& w) const { manifest_record().write(w, *this); }

core::Result<std::optional<Manifest>> poll_manifest(const core::Url& url,
                                                    std::optional<std::string> device_id) {
  return poll_manifest(url, std::move(device_id), net::HttpClientConfig{});
}

core::Result<std::optional<Manifest>> poll_manifest(const core::Url& url,
                                                    std::optional<std::string> device_id,
                                                    net::HttpClientConfig config,
                                                    const platform::SystemProxy& system_proxy) {
  QLOG_INFO("Polling manifest from {}", net::redact_url(url));

  net::Request request;
  request.method = "GET";
  request.url = url;
  const std::optional<std::string>& query = url.query();
  // Keeps an existing non-empty query: "?a=1" becomes "?a=1&os=windows", and no query or an empty
  // one becomes "?os=windows".
  request.url.set_query(query && !query->empty() ? *query + "&os=windows" : "os=windows");

  // A client of its own with the default settings: no user agent, and the machine's proxy
  // configuration rather than the agent's `proxy` setting.
  config.user_agent.clear();
  config.proxy = system_proxy.for_url(request.url);
  auto client = net::HttpClient::build(std::move(config));
  if (!client) return core::fail(client.error().to_error());

  request.add_header(std::string(sigv4::kKeyIdHeader), sigv4::dorvale_public_key_id());
  // A missing device id is sent as an empty header value rather than left out.
  request.add_header("device-id", device_id.value_or(""));

  auto response = client->send_blocking(std::move(request));
  if (!response) return core::fail(response.error().to_error());

  // Only 4xx means no manifest. 2xx, 3xx and 5xx responses all go on to signature verification.
  if (response->status >= 400 && response->status <= 499) {
    QLOG_DEBUG("No release manifest available");
    return std::optional<Manifest>();
  }

  // Headers and body are moved into verification, and only the text it returns is parsed, never
  // the raw body.
  auto verified = sigv4::verify_response(std::move(response->headers), std::move(response->body));
  if (!verified) {
    return core::fail(
        fmt::format("Manifest signature can't be verified: {}", sigv4::display(verified.error())));
  }
  auto manifest = Manifest::deserialize(*verified);
  if (!manifest) return core::fail(std::move(manifest).error());
  return std::optional<Manifest>(std::move(*manifest));
}

}  // namespace quarn::net
