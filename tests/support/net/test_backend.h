#pragma once

// The local test backend (tests/tools/test_backend/test_backend.py) from gtest: starts the
// Python server, gives its addresses and keys, and wraps its control API. The server's own
// documentation (endpoints, default behaviour, scripted answers, control API) is at the top of
// test_backend.py.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/core/agent_process.h"
#include "support/core/temp_dir.h"

namespace quarn::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
  int status = 0;
  Headers headers;  // in the order received
  std::string body;
  // The first value of the header, matched without regard to case; "" when absent.
  std::string header(std::string_view name) const;
};

// One blocking plain-HTTP/1.1 request to 127.0.0.1:`port` (a fresh connection, closed after).
// Adds Host and, with a body, Content-Length. Throws std::runtime_error on a transport failure or
// when no answer arrives within `timeout`.
HttpReply http_request(std::uint16_t port, std::string_view method, std::string_view target,
                       const Headers& headers = {}, std::string body = {},
                       std::chrono::milliseconds timeout = std::chrono::seconds(30));

class TestBackend {
 public:
  // Starts the server and waits (at most 30 s) for its start-up line. Throws std::runtime_error
  // with the server's log when it does not come up.
  TestBackend();
  // Stops the server (it also ends by itself when this process dies: its stdin closes).
  ~TestBackend();
  TestBackend(const TestBackend&) = delete;
  TestBackend& operator=(const TestBackend&) = delete;

  // Base URLs with a final "/" (the agent's dorvale_url), and the websocket URLs (sockets_url).
  const std::string& http_url() const { return http_url_; }
  const std::string& https_url() const { return https_url_; }
  const std::string& ws_url() const { return ws_url_; }
  const std::string& wss_url() const { return wss_url_; }
  std::uint16_t http_port() const { return http_port_; }
  std::uint16_t https_port() const { return https_port_; }
  std::uint16_t control_port() const { return control_port_; }
  // The test CA (give it to the agent as SSL_CERT_FILE); the server certificate is valid for
  // 127.0.0.1, ::1 and localhost.
  const std::filesystem::path& ca_file() const { return ca_file_; }
  // The backend's Ed25519 public key (standard base64) and key id: the agent's settings
  // dorvale_public_key and dorvale_public_key_id.
  const std::string& public_key() const { return public_key_; }
  const std::string& key_id() const { return key_id_; }
  // The agent settings that point it at this backend over TLS, as (key, value) pairs for the
  // set-setting command: dorvale_url, sockets_url, dorvale_public_key, dorvale_public_key_id.
  std::vector<std::pair<std::string, std::string>> agent_settings() const {
    return {{"dorvale_url", https_url_},
            {"sockets_url", wss_url_},
            {"dorvale_public_key", public_key_},
            {"dorvale_public_key_id", key_id_}};
  }
  // What the server wrote to its stderr so far.
  std::string log() const;

  // One control call: `path` below "/__control/" ("requests?endpoint=tasks"), `body` sent as JSON
  // with POST (GET when it is null). Gives the answer's JSON; throws std::runtime_error when the
  // server refuses the call (with its error text).
  nlohmann::json control(std::string_view path, const nlohmann::json& body = nullptr);

  // Back to the state after start (keys and certificates stay; open websockets are dropped).
  void reset() { control("reset", nlohmann::json::object()); }
  // Keys: registration_tokens, enforce_signatures, join_reply, heartbeat_reply, silent.
  void configure(const nlohmann::json& config) { control("config", config); }
  // Queues a scripted answer for the endpoint ({"status", "body", "sign", "delay_ms", "drop",
  // ...}).
  void script(std::string_view endpoint, const nlohmann::json& answer, int count = 1);
  // Makes `answer` the endpoint's answer whenever no queued one is left.
  void set_default(std::string_view endpoint, const nlohmann::json& answer);
  void add_task(const nlohmann::json& task) { control("tasks", {{"task", task}}); }
  // Gives the backend a device's public key (PEM "-----BEGIN PUBLIC KEY-----..." on one line).
  void add_device(const std::string& device_id, const std::string& public_key_pem);
  void set_manifest(const std::string& channel, const nlohmann::json& manifest);
  // Serves `content` at /downloads/<name>; gives that path.
  std::string put_file(const std::string& name, const std::string& content);
  // Pushes a server frame on the open websockets (keys: conn or device_id, event, data, sign,
  // topic, ref, payload, raw, binary); gives [{"conn", "text"}] of the frames sent.
  nlohmann::json push_frame(const nlohmann::json& options);
  // Closes the open websockets (keys: conn or device_id, code, reason, abrupt).
  void close_sockets(const nlohmann::json& options = nlohmann::json::object()) {
    control("ws/close", options);
  }

  // Recordings (arrays of records; see test_backend.py), optionally filtered.
  nlohmann::json requests(std::string_view endpoint = {});
  nlohmann::json frames(std::string_view direction = {}, std::string_view event = {});
  nlohmann::json connections() { return control("connections"); }
  // {"results": [...], "events": [...], "telemetry": [...]} as delivered by the agent.
  nlohmann::json received() { return control("received"); }

  // Waits until at least `count` records of `what` ("requests", "frames", "connections") have
  // every key of `filter` equal to its value. Gives all matching records, or nullopt at the
  // time-out.
  std::optional<nlohmann::json> wait_for(
      std::string_view what, const nlohmann::json& filter, std::size_t count = 1,
      std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  TempDir dir_;
  std::optional<ChildProcess> process_;
  std::string http_url_, https_url_, ws_url_, wss_url_, key_id_, public_key_;
  std::uint16_t http_port_ = 0, https_port_ = 0, control_port_ = 0;
  std::filesystem::path ca_file_;
};

}  // namespace quarn::testing
