/*
 * Names each failure kind for logs, and builds HttpError's display text, its plain chained form
 * and its connect-failure test from the kind, message and optional cause.
 */
#include "net/http_error.h"

namespace quarn::net {

std::string_view kind_name(HttpErrorKind kind) {
  switch (kind) {
    case HttpErrorKind::InvalidUrl:
      return "invalid URL";
    case HttpErrorKind::InvalidRequest:
      return "invalid request";
    case HttpErrorKind::NameResolution:
      return "name resolution";
    case HttpErrorKind::Connect:
      return "connect";
    case HttpErrorKind::Tls:
      return "TLS";
    case HttpErrorKind::Proxy:
      return "proxy";
    case HttpErrorKind::Timeout:
      return "time-out";
    case HttpErrorKind::Protocol:
      return "protocol";
    case HttpErrorKind::Io:
      return "I/O";
    case HttpErrorKind::Cancelled:
      return "cancelled";
    case HttpErrorKind::FileCreate:
      return "file create";
    case HttpErrorKind::FileWrite:
      return "file write";
  }
  // Reached only for a value outside the listed kinds.
  return "unknown";
}

std::string HttpError::display() const {
  std::string out = message_;
  // A cause whose text is empty adds nothing, and ": " appears only between two non-empty parts,
  // so message "x" with cause "y" gives "x: y".
  if (cause_) {
    std::string inner = cause_->display();
    if (!inner.empty()) {
      if (!out.empty()) out += ": ";
      out += inner;
    }
  }
  return out;
}

core::Error HttpError::to_error() const {
  if (cause_) return core::Error(message_, *cause_);
  return core::Error(message_);
}

bool HttpError::is_connect_failure() const {
  // Timeout, Io, Protocol and the other kinds fall to false.
  switch (kind_) {
    case HttpErrorKind::NameResolution:
    case HttpErrorKind::Connect:
    case HttpErrorKind::Tls:
    case HttpErrorKind::Proxy:
      return true;
    default:
      return false;
  }
}

}  // namespace quarn::net
