/*
 * Builds the agent's HTTP clients. build_client puts the agent user agent onto the caller's config
 * and panics when the client cannot be built. build_download_client applies build_client to a
 * default config with a long time-out.
 */
#include "client/backend/agent_http_client.h"

#include <chrono>
#include <string>

#include "core/panic.h"
#include "logger/logger.h"

namespace quarn::client::backend {

namespace {
constexpr std::string_view kLogTarget = "quarn::http_client";
}  // namespace

net::HttpClient build_client(net::HttpClientConfig config) {
  // Overwrites any user agent the caller set.
  config.user_agent = std::string(kUserAgent);
  auto client = net::HttpClient::build(std::move(config));
  if (!client) {
    // The network layer's texts never carry proxy credentials.
    QLOG_ERROR("Failed building HTTP client: {}", client.error().display());
    core::panic("Failed building HTTP client");
  }
  return std::move(*client);
}

net::HttpClient build_download_client() {
  net::HttpClientConfig config;
  // 10,800 s is three hours for the whole request.
  config.timeout = std::chrono::seconds(10'800);
  return build_client(std::move(config));
}

}  // namespace quarn::client::backend
