// libFuzzer target for the URL parser of the settings (`parse_url_standard`) and the URI form the
// agent holds (`parse_absolute_url`).
//
// Every input gives a URL or an error, never a crash or a hang. A URL that parses writes a text
// that reads back as the same URL, its URI form is a URI Boost.URL accepts, and the settings'
// reader gives exactly that URI form (and refuses exactly what the parser refuses).

#include <boost/url/parse.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "websockets/settings_messages.h"
#include "websockets/url_standard.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarn::websockets;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto url = parse_url_standard(text);
  auto held = parse_absolute_url(text);
  check(static_cast<bool>(url) == static_cast<bool>(held));
  if (!url) return 0;

  const std::string href = url->href();
  auto again = parse_url_standard(href);
  check(again && *again == *url && again->href() == href);

  const std::string uri = url->to_uri();
  check(boost::urls::parse_uri(uri).has_value());
  check(held->buffer() == uri);
  return 0;
}
