/*
 * Implements the header lookups, form encoding, request body helpers and response texts of the
 * plain HTTP value types. Header names are matched by ASCII case-insensitive comparison over the
 * headers in wire order: find_header returns the first match and header_values keeps every match.
 * Form bodies are built pair by pair with a private byte encoder. The response texts use a private
 * table of reason phrases and mask cookie values.
 */
#include "net/http_types.h"

#include <fmt/format.h>

#include <cctype>

#include "core/shown_text.h"

namespace quarn::net {

namespace {

// Lengths must match first. The cast to unsigned char keeps bytes above 0x7F out of the negative
// range that std::tolower does not accept.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// Keeps ASCII letters and digits and the marks * - . _ unchanged and turns a space into '+'. Every
// other byte becomes '%' plus the upper-case hex digits of its high and low nibble, so '&' (0x26)
// gives "%26" and '+' gives "%2B".
void form_encode_into(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    // The c < 0x80 test stops a locale whose isalnum accepts high bytes from letting them through
    // unencoded. Each byte of a multi-byte UTF-8 character is escaped on its own.
    if (std::isalnum(c) != 0 && c < 0x80) {
      out += static_cast<char>(c);
    } else if (c == '*' || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
}

// Only the listed codes have a phrase; any other status, such as 299, gets the placeholder text.
std::string_view reason_phrase(unsigned status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "<unknown status code>";
  }
}

}  // namespace

// Linear scan: later headers with the same name are ignored here.
const std::string* find_header(const Headers& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return &h.value;
  }
  return nullptr;
}

// Copies each matching value, in the order the headers are stored.
std::vector<std::string> header_values(const Headers& headers, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& h : headers) {
    if (iequals(h.name, name)) out.push_back(h.value);
  }
  return out;
}

bool has_header(const Headers& headers, std::string_view name) {
  return find_header(headers, name) != nullptr;
}

// Replaces the body but appends the content type without removing one already present.
Request& Request::set_form_body(const std::vector<std::pair<std::string, std::string>>& pairs) {
  body = form_urlencode(pairs);
  headers.push_back({"content-type", "application/x-www-form-urlencoded"});
  return *this;
}

Request& Request::set_json_body(std::string json) {
  body = std::move(json);
  headers.push_back({"content-type", "application/json"});
  return *this;
}

// The pairs are joined by '&', with '=' written even for an empty value: {"a",""},{"b c","1"}
// gives "a=&b+c=1". No pairs give an empty string.
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [key, value] : pairs) {
    if (!out.empty()) out += '&';
    form_encode_into(out, key);
    out += '=';
    form_encode_into(out, value);
  }
  return out;
}

// 404 gives "404 Not Found"; 299 gives "299 <unknown status code>".
std::string status_display(unsigned status) {
  return fmt::format("{} {}", status, reason_phrase(status));
}

std::string describe_response(const Response& response) {
  // Credentials are removed from a copy, so the response's own URL keeps them.
  core::Url shown = response.url;
  shown.remove_credentials();
  std::string out = fmt::format("Response {{ url: \"{}\", status: {}, headers: {{", shown.href(),
                                response.status);
  bool first = true;
  for (const auto& h : response.headers) {
    out += first ? " " : ", ";
    first = false;
    // Every set-cookie header keeps its name but has its value shown as ***.
    const bool masked = iequals(h.name, "set-cookie");
    // The server's names and values, shown escaped: they are the server's text.
    out += fmt::format("\"{}\": \"{}\"", core::shown_escaped(h.name),
                       masked ? std::string("***") : core::shown_escaped(h.value));
  }
  // With no headers the text ends "headers: {} }"; otherwise a space comes before the closing
  // braces.
  out += first ? "} }" : " } }";
  return out;
}

}  // namespace quarn::net
