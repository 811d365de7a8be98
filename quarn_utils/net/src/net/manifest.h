#pragma once

// The release manifest: which agent and updater versions are current for a release channel,
// where their installers are and their SHA-256 digests. Fetched once per start by the
// self-update check, with its own blocking HTTP client, and accepted only when the backend's
// signature over it checks out.
//
//   {"version":"5.12.0","sha256":"..","url":"https://..",
//    "updater_version":"1.2.0"|null,"updater_sha256":..|null,"updater_url":..|null}

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/url.h"
#include "json/reader.h"
#include "json/writer.h"
#include "net/http_client.h"
#include "platform/system_proxy.h"

namespace quarn::net {

struct Manifest {
  std::string version;
  std::string sha256;
  std::string url;
  std::optional<std::string> updater_version;
  std::optional<std::string> updater_sha256;
  std::optional<std::string> updater_url;

  // Reads a manifest text: an object (unknown keys skipped with their whole value, a repeated key
  // refused, the first missing one of version, sha256, url named) or the array of all six values
  // in this order (null for an absent updater value). Nothing but white space may follow. The
  // error text is the reader's message with its place.
  static core::Result<Manifest> deserialize(std::string_view text);
  static json::Read<Manifest> json_read(json::Val v, const json::Ctx& c);
  // As an object with all six keys (null for an absent updater value).
  void json_write(json::Writer& w) const;

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// Fetches the manifest: GET `url` with the query pair os=windows appended (after "&" when the
// URL has a query), the header
// "X-KIV-Key-Ids" (the backend key id) and "device-id" (the given id, or empty), no user agent,
// a 30-second time-out, through the proxy that the operating system's proxy configuration names
// for the address (platform/system_proxy.h), or direct; the agent's `proxy` setting does not
// apply. A 4xx answer means there is no manifest (none; DEBUG "No release manifest available").
// Any other answer must carry a valid backend signature ("Manifest signature can't be verified:
// <reason>") and a readable manifest. Transport failures are returned. Blocks the calling
// thread: never call it on a runtime worker.
core::Result<std::optional<Manifest>> poll_manifest(const core::Url& url,
                                                    std::optional<std::string> device_id);

// The same with the client's settings (tests: a shorter time-out; its proxy is ignored) and the
// proxy configuration given.
core::Result<std::optional<Manifest>> poll_manifest(
    const core::Url& url, std::optional<std::string> device_id, net::HttpClientConfig config,
    const platform::SystemProxy& system_proxy = platform::system_proxy());

}  // namespace quarn::net
