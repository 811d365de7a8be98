#pragma once

// The typed failure of the network layer: what went wrong (a kind the callers switch on), a
// message and an optional cause. Texts never carry credentials: URLs are shown without their
// user information and proxies only as host and port.

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quarn::net {

enum class HttpErrorKind {
  InvalidUrl,      // the URL is not an absolute http/https URL with a host (or a bad proxy URL)
  InvalidRequest,  // a method, header name or header value that cannot go on the wire
  NameResolution,  // the host name did not resolve
  Connect,         // the TCP connection was refused, unreachable or failed while opening
  Tls,             // the TLS handshake failed (certificate, host name, protocol)
  Proxy,           // the proxy could not be reached or refused the tunnel
  Timeout,         // the request's deadline passed
  Protocol,        // the peer sent something that is not valid HTTP (or too large)
  Io,              // the connection failed after it was established
  Cancelled,       // the caller cancelled the operation
  FileCreate,      // a download's destination file could not be created
  FileWrite,       // a download's destination file could not be written
};

// "invalid URL", "name resolution", ... (for logs and tests).
std::string_view kind_name(HttpErrorKind kind);

class HttpError {
 public:
  HttpError(HttpErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  HttpError(HttpErrorKind kind, std::string message, core::Error cause)
      : kind_(kind), message_(std::move(message)), cause_(std::move(cause)) {}

  HttpErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  const core::Error* cause() const { return cause_ ? &*cause_ : nullptr; }

  // The message followed by the chain of causes, joined with ": ".
  std::string display() const;
  // The same failure as a plain chained error (for callers that only log or wrap it).
  core::Error to_error() const;

  // True when the connection to the server (or proxy) could not be established at all: name
  // resolution, TCP connect, TLS handshake or proxy failures. Callers treat these as "offline".
  bool is_connect_failure() const;
  bool is_timeout() const { return kind_ == HttpErrorKind::Timeout; }

 private:
  HttpErrorKind kind_;
  std::string message_;
  std::optional<core::Error> cause_;
};

}  // namespace quarn::net
