#pragma once

// Plain HTTP request and response values shared by the HTTP client, request signing and the
// backend client. No transport types here: signing and tests build and read these without
// Boost.Beast.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/url.h"

namespace quarn::net {

// One header line as sent or received.
struct Header {
  std::string name;
  std::string value;
};
// Headers in wire order; a name may occur several times.
using Headers = std::vector<Header>;

// The value of the first header with that name (ASCII case ignored), or nullptr.
const std::string* find_header(const Headers& headers, std::string_view name);
// Every value of the headers with that name, in order.
std::vector<std::string> header_values(const Headers& headers, std::string_view name);
bool has_header(const Headers& headers, std::string_view name);

// An outgoing request: method, absolute URL, headers in the order they are sent, body bytes
// (empty: no body). The request line names the URL's path and query as the URL serialises them,
// and the "Host" header its serialised host (and port). The HTTP client adds "Host" first (unless
// set here), "User-Agent" (unless set here) and "Content-Length"; it refuses caller-set
// "Content-Length" and "Transfer-Encoding".
struct Request {
  std::string method = "GET";
  core::Url url;
  Headers headers;
  std::string body;

  // Appends one header (after those already set).
  Request& add_header(std::string name, std::string value) {
    headers.push_back({std::move(name), std::move(value)});
    return *this;
  }
  // Sets a URL-encoded form body and its content type "application/x-www-form-urlencoded".
  Request& set_form_body(const std::vector<std::pair<std::string, std::string>>& pairs);
  // Sets a JSON body and its content type "application/json".
  Request& set_json_body(std::string json);
};

// A received response: the URL it answers, status, headers in arrival order (repeats of one name
// kept together), whole body.
struct Response {
  core::Url url;
  unsigned status = 0;
  Headers headers;
  std::string body;

  // A status from 200 to 299.
  bool is_success() const { return status >= 200 && status <= 299; }
  // A client or server error: a status from 400 to 599.
  bool is_error() const { return status >= 400 && status <= 599; }
};

// application/x-www-form-urlencoded text of the pairs, in order.
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs);

// "404 Not Found".
std::string status_display(unsigned status);

// Debug text of a response (URL without credentials, status, headers; cookies masked, the other
// header names and values shown escaped by core::shown_escaped).
std::string describe_response(const Response& response);

}  // namespace quarn::net
