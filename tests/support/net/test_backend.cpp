/*
 * Starts the Python test backend as a child process, learns its ports, URLs and keys from the JSON
 * line it prints first, and wraps its control API. Every control call is a JSON request to the
 * control port through http_request. http_request opens a fresh blocking loopback connection for
 * each request and bounds its reads and writes with socket timeouts. The constructor must succeed
 * before any member is usable, because every port and URL comes from that start-up line. The
 * destructor stops the server by closing its stdin, with a signal as fallback.
 */
#include "support/net/test_backend.h"

#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <csignal>
#include <limits>
#include <stdexcept>
#include <thread>

#include "core/crypto/base64.h"
#include "net/http_types.h"

namespace quarn::testing {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

constexpr auto kStartTimeout = std::chrono::seconds(30);

// Kernel timeouts make blocking reads and writes fail instead of waiting for ever; the connect
// made before them is not covered. For example, 1500 ms gives tv_sec 1 and tv_usec 500000.
void set_socket_timeout(tcp::socket& socket, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

std::string HttpReply::header(std::string_view name) const {
  // Linear scan where the first match wins. The lengths are compared first, then the bytes without
  // regard to case. An absent header and an empty value both give "".
  for (const auto& [n, v] : headers) {
    if (n.size() == name.size() && ::strncasecmp(n.data(), name.data(), n.size()) == 0) return v;
  }
  return {};
}

HttpReply http_request(std::uint16_t port, std::string_view method, std::string_view target,
                       const Headers& headers, std::string body,
                       std::chrono::milliseconds timeout) {
  try {
    asio::io_context io;
    tcp::socket socket(io);
    // A refused connection throws system_error, which the catch below turns into runtime_error.
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    set_socket_timeout(socket, timeout);

    http::request<http::string_body> req;
    req.method_string(method);
    req.target(target);
    req.version(11);
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    // insert appends rather than replaces, so repeated names are sent as given.
    for (const auto& [name, value] : headers) req.insert(name, value);
    // POST and PUT always get a Content-Length, 0 for an empty body; other methods only when a
    // body is given.
    if (!body.empty() || method == "POST" || method == "PUT") {
      req.body() = std::move(body);
      req.prepare_payload();
    }
    http::write(socket, req);

    boost::beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // Lifts the parser's default body limit so that large replies are read whole.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    // Reads until the message is complete; a socket timeout surfaces here as a system_error.
    http::read(socket, buffer, parser);
    auto res = parser.release();

    HttpReply reply;
    reply.status = static_cast<int>(res.result_int());
    for (const auto& field : res) {
      reply.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    reply.body = std::move(res.body());
    boost::system::error_code ignored;
    // Shutdown errors are ignored because the reply is already read.
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    return reply;
  } catch (const boost::system::system_error& e) {
    throw std::runtime_error("HTTP " + std::string(method) + " " + std::string(target) +
                             " to port " + std::to_string(port) + " failed: " + e.what());
  }
}

TestBackend::TestBackend() {
  const std::filesystem::path script =
      std::filesystem::path(QUARN_TESTS_SOURCE_DIR) / "tools" / "test_backend" / "test_backend.py";
  ChildProcess::Options options;
  // The server gets the temporary directory as its working directory, and it is run with a
  // hermetic environment.
  options.argv = {"/usr/bin/python3", script.string(), "--dir", dir_.path().string()};
  for (const auto& [name, value] : hermetic_environment())
    options.env.push_back(name + "=" + value);
  // Standard output goes to a file that the loop below polls, and stderr becomes what log()
  // returns.
  options.stdout_file = dir_ / "stdout.txt";
  options.stderr_file = dir_ / "backend.log";
  // The stdin pipe stays open for the server's lifetime; closing it is the stop signal used by the
  // destructor.
  options.stdin_pipe = true;
  process_.emplace(std::move(options));

  auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  std::string line;
  // Polls every 20 ms until a full line appears. A partial line without its newline keeps waiting,
  // and an exited process or the 30 s deadline throws with the log.
  for (;;) {
    std::string out = read_file(dir_ / "stdout.txt");
    auto eol = out.find('\n');
    if (eol != std::string::npos) {
      line = out.substr(0, eol);
      break;
    }
    if (!process_->running() || std::chrono::steady_clock::now() >= deadline) {
      throw std::runtime_error("the test backend did not start; its log:\n" + log());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A malformed line makes parse throw, and a missing key makes at() throw; both escape the
  // constructor.
  auto info = nlohmann::json::parse(line);
  http_port_ = info.at("http_port").get<std::uint16_t>();
  https_port_ = info.at("https_port").get<std::uint16_t>();
  control_port_ = info.at("control_port").get<std::uint16_t>();
  http_url_ = info.at("http_url").get<std::string>();
  https_url_ = info.at("https_url").get<std::string>();
  ws_url_ = info.at("ws_url").get<std::string>();
  wss_url_ = info.at("wss_url").get<std::string>();
  ca_file_ = info.at("ca_file").get<std::string>();
  public_key_ = info.at("public_key").get<std::string>();
  key_id_ = info.at("key_id").get<std::string>();
}

TestBackend::~TestBackend() {
  if (!process_) return;
  // Closing stdin is the server's signal to stop; it is killed when it takes too long.
  process_->close_stdin();
  // Five seconds' grace after closing stdin, then SIGTERM and two seconds more; the process is
  // reset whatever the outcome.
  if (!process_->wait_for_exit(std::chrono::seconds(5))) {
    process_->send_signal(SIGTERM);
    process_->wait_for_exit(std::chrono::seconds(2));
  }
  process_.reset();
}

std::string TestBackend::log() const { return read_file(dir_ / "backend.log"); }

nlohmann::json TestBackend::control(std::string_view path, const nlohmann::json& body) {
  std::string target = "/__control/" + std::string(path);
  // Calls such as wait hold the request open for timeout_ms on the server, so that time is added
  // to the 30 s base. For example, timeout_ms 10000 gives a 40 s socket timeout.
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
  if (body.is_object() && body.contains("timeout_ms")) {
    timeout += std::chrono::milliseconds(body["timeout_ms"].get<long>());
  }
  HttpReply reply =
      body.is_null() ? http_request(control_port_, "GET", target, {}, {}, timeout)
                     : http_request(control_port_, "POST", target,
                                    {{"Content-Type", "application/json"}}, body.dump(), timeout);
  // Parsed without exceptions, so a non-JSON body and a non-200 status both become one
  // runtime_error carrying the body.
  auto doc = nlohmann::json::parse(reply.body, nullptr, false);
  if (reply.status != 200 || doc.is_discarded()) {
    throw std::runtime_error("test backend control " + target + " answered " +
                             std::to_string(reply.status) + ": " + reply.body);
  }
  return doc;
}

void TestBackend::script(std::string_view endpoint, const nlohmann::json& answer, int count) {
  // A queued answer carries a count; set_default below sends "default": true instead.
  control("script", {{"endpoint", endpoint}, {"response", answer}, {"count", count}});
}

void TestBackend::set_default(std::string_view endpoint, const nlohmann::json& answer) {
  control("script", {{"endpoint", endpoint}, {"response", answer}, {"default", true}});
}

void TestBackend::add_device(const std::string& device_id, const std::string& public_key_pem) {
  control("devices", {{"device_id", device_id}, {"public_key_pem", public_key_pem}});
}

void TestBackend::set_manifest(const std::string& channel, const nlohmann::json& manifest) {
  control("manifest", {{"channel", channel}, {"manifest", manifest}});
}

std::string TestBackend::put_file(const std::string& name, const std::string& content) {
  // The content is base64-encoded so that arbitrary bytes survive inside the JSON body.
  return control("files", {{"name", name}, {"content_b64", core::crypto::base64_encode(content)}})
      .at("path")
      .get<std::string>();
}

nlohmann::json TestBackend::push_frame(const nlohmann::json& options) {
  return control("ws/push", options).at("frames");
}

nlohmann::json TestBackend::requests(std::string_view endpoint) {
  std::string path = "requests";
  // For example, endpoint "tasks" gives "requests?endpoint=tasks", with the value form-encoded.
  if (!endpoint.empty()) path += "?" + net::form_urlencode({{"endpoint", std::string(endpoint)}});
  return control(path);
}

nlohmann::json TestBackend::frames(std::string_view direction, std::string_view event) {
  std::vector<std::pair<std::string, std::string>> query;
  // Only the filters given are sent; none gives the plain "frames" path.
  if (!direction.empty()) query.emplace_back("direction", direction);
  if (!event.empty()) query.emplace_back("event", event);
  return control(query.empty() ? std::string("frames") : "frames?" + net::form_urlencode(query));
}

std::optional<nlohmann::json> TestBackend::wait_for(std::string_view what,
                                                    const nlohmann::json& filter, std::size_t count,
                                                    std::chrono::milliseconds timeout) {
  // A null filter becomes an empty object, which every record matches.
  auto reply = control("wait", {{"what", what},
                                {"filter", filter.is_null() ? nlohmann::json::object() : filter},
                                {"count", count},
                                {"timeout_ms", timeout.count()}});
  // ok false means the server's wait timed out before count matches arrived.
  if (!reply.at("ok").get<bool>()) return std::nullopt;
  return reply.at("items");
}

}  // namespace quarn::testing
