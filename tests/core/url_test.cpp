// The URL type: the standard's verdict and serialisation on the fixture's 175 texts, reference
// resolution against a base, and the few changes the agent makes to a URL.

#include "core/url.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

namespace quarn::core {
namespace {

// One fixture row: the raw line, the decoded input, the verdict and the expected serialisation,
// which is read only for OK rows.
struct UrlCase {
  std::string line;
  std::string input;
  std::string verdict;  // OK, FAIL or REFUSED
  std::string href;
};

// fixtures/url_cases.tsv: a browser's parser's verdict on 175 URL texts.
std::vector<UrlCase> url_cases() {
  // QUARN_TESTS_SOURCE_DIR comes from the build; if the file cannot be opened the loop reads
  // nothing and the count check in the test fails.
  std::ifstream file(std::string(QUARN_TESTS_SOURCE_DIR) + "/core/fixtures/url_cases.tsv");
  std::vector<UrlCase> cases;
  std::string line;
  while (std::getline(file, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> cols;
    std::size_t start = 0;
    // Each tab ends a column and the text after the last tab is the final one, so a line with two
    // tabs gives three columns.
    for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1) {
      cols.push_back(line.substr(start, tab - start));
    }
    cols.push_back(line.substr(start));
    // Pads missing columns with empty strings, so a row without an href still has a cols[2], and
    // drops any beyond four.
    cols.resize(4);
    // The input column is a JSON string literal, so a case can hold tabs, newlines or other
    // control characters; get decodes its escapes, and a column that is not a JSON string throws.
    cases.push_back({line, nlohmann::json::parse(cols[0]).get<std::string>(), cols[1], cols[2]});
  }
  return cases;
}

TEST(UrlStandardTest, GivesTheStandardsVerdictAndSerialisation) {
  const std::vector<UrlCase> cases = url_cases();
  // A fixed count makes a missing or truncated fixture fail instead of passing on fewer cases.
  ASSERT_EQ(cases.size(), 175u);
  for (const UrlCase& c : cases) {
    SCOPED_TRACE(c.line);
    auto url = Url::parse(c.input);
    if (c.verdict == "OK") {
      ASSERT_TRUE(url) << url.error().display();
      EXPECT_EQ(url->href(), c.href);
      // What the agent holds is what it writes: the serialisation reads back as the same URL.
      auto again = Url::parse(url->href());
      ASSERT_TRUE(again) << again.error().display();
      EXPECT_EQ(*again, *url);
    } else {
      ASSERT_TRUE(c.verdict == "FAIL" || c.verdict == "REFUSED") << c.verdict;
      // The text after << is built only when the expectation fails, that is when the URL was
      // parsed, so href() is read only then.
      EXPECT_FALSE(url) << url->href();
      // Checking !url keeps error() from being read when the expectation above already failed.
      if (c.verdict == "REFUSED" && !url) {
        EXPECT_EQ(url.error().display(), "control character in URL");
      }
    }
  }
}

TEST(UrlStandardTest, RefusesEveryControlCharacterTheStandardWouldDropOrEncode) {
  // Each text is tried both as a whole URL and as a reference resolved against a base, so
  // resolution refuses what parsing refuses, with the same message.
  for (const std::string& text : {
           std::string("\x01http://x/"),
           std::string("http://x/\n"),
           std::string("http://x/a\rb"),
           std::string("http://x/\x7f"),
           std::string("http://x/?q=\x1f"),
           std::string("http://x/\0", 10),
           // The C1 controls, which the standard would percent-encode.
           std::string("http://x/\xc2\x85"),
           std::string("http://x/?q=\xc2\x9b"
                       "2J"),
           std::string("http://x/#\xc2\x9f"),
           std::string("http://\xc2\x80x/"),
           std::string("\xc2\x85http://x/"),
       }) {
    SCOPED_TRACE(nlohmann::json(text).dump());
    auto url = Url::parse(text);
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().display(), "control character in URL");
    auto resolved = Url::parse("http://h/").value().resolve(text);
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error().display(), "control character in URL");
  }
  // Bytes that are not UTF-8 get their own message, apart from control characters.
  auto bytes = Url::parse("http://x/\xff");
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().display(), "URL is not UTF-8");
  // The characters next to the C1 block are no controls: encoded, as the standard does.
  auto beside = Url::parse("http://x/\xc2\xa0\xc2\xbf\xe2\x80\xa8");
  ASSERT_TRUE(beside) << beside.error().display();
  EXPECT_EQ(beside->href(), "http://x/%C2%A0%C2%BF%E2%80%A8");
}

// Where RFC 3986 would want an escape the standard keeps the text as written, and the parts the
// connection uses (host, request target) are the serialisation's own.
TEST(UrlStandardTest, ThePartsAreThoseOfTheSerialisation) {
  // host is empty for a URL without one, and target is the path with its query but without the
  // fragment, as the row ending in #d shows.
  struct Case {
    const char* text;
    const char* href;
    const char* host;
    const char* target;
  };
  // In foo:/.//p the serialisation keeps the /. in front of a path that starts with two slashes,
  // so it does not read back with a host, while the request target is the path alone.
  const Case cases[] = {
      {"http://example.com/%zz/%41/%", "http://example.com/%zz/%41/%", "example.com", "/%zz/%41/%"},
      {"http://a{b.com/", "http://a{b.com/", "a{b.com", "/"},
      {"http://A`B.com:8080/x", "http://a`b.com:8080/x", "a`b.com", "/x"},
      {"foo:a b|c", "foo:a b|c", "", "a b|c"},
      {"foo://h/a\\b|c[d]", "foo://h/a\\b|c[d]", "h", "/a\\b|c[d]"},
      {"http://h/a|[b]{c}^`?a{b}|c[\\]^`'#d`e^",
       "http://h/a|[b]%7Bc%7D%5E%60?a{b}|c[\\]^`%27#d%60e^", "h",
       "/a|[b]%7Bc%7D%5E%60?a{b}|c[\\]^`%27"},
      {"http://u%zz:p@h/", "http://u%zz:p@h/", "h", "/"},
      {"foo:/.//p", "foo:/.//p", "", "//p"},
      {"HTTPS://[0:0::1]:443/a/./b/../c", "https://[::1]/a/c", "[::1]", "/a/c"},
      {"http://h.test/a/..%2f/b", "http://h.test/a/..%2f/b", "h.test", "/a/..%2f/b"},
      {"C:\\foo", "c:\\foo", "", "\\foo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = Url::parse(c.text);
    ASSERT_TRUE(url) << url.error().display();
    EXPECT_EQ(url->href(), c.href);
    EXPECT_EQ(url->host(), c.host);
    EXPECT_EQ(url->request_target(), c.target);
    auto again = Url::parse(url->href());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *url) << "the serialisation reads back as another URL";
  }
}

// The normal form lowers scheme and host and drops a default port even when written 080. It also
// removes dot segments, including encoded ones, writes hex, short or single-number IPv4 hosts as
// four decimal parts, and writes a non-ASCII host in punycode; a non-special scheme keeps its
// host's case and its backslashes.
TEST(ParseAbsoluteUrlTest, AcceptsAbsoluteUrlsOfAnySchemeInNormalForm) {
  struct Case {
    const char* text;
    const char* normal;
  };
  const Case cases[] = {
      {"https://example.com", "https://example.com/"},
      {"HTTP://EXAMPLE.com:80/A/../b?q=1#f", "http://example.com/b?q=1#f"},
      {"wss://h:8443/v2/device", "wss://h:8443/v2/device"},
      {"http://user:pw@127.0.0.1:8080/x", "http://user:pw@127.0.0.1:8080/x"},
      {"http://[::1]:9/", "http://[::1]:9/"},
      {"file:///C:/Temp", "file:///C:/Temp"},
      {"mailto:someone", "mailto:someone"},
      {"custom+x://Host/Path", "custom+x://Host/Path"},
      // Where a browser's parser reads a URL differently from RFC 3986 (what the standard's
      // encode sets leave alone, a "|" or a "%" that starts no escape, stays as written).
      {"  https://EXAMPLE.com/ ", "https://example.com/"},
      {"http:example.com", "http://example.com/"},
      {"ws:///path", "ws://path/"},
      {"https:\\\\h\\a\\b?c\\d", "https://h/a/b?c\\d"},
      {"https://h/a b{c}|d\"<>`", "https://h/a%20b%7Bc%7D|d%22%3C%3E%60"},
      {"https://h/%zz/%41/%", "https://h/%zz/%41/%"},
      {"https://h/a/%2e%2E/./%2e/b/c/..", "https://h/b/"},
      {"https://h/?a b'#f g", "https://h/?a%20b%27#f%20g"},
      {"http://h:080/", "http://h/"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://3232235777/", "http://192.168.1.1/"},
      {"http://B\xc3\xbc"
       "cher.example/",
       "http://xn--bcher-kva.example/"},
      {"foo:a b", "foo:a b"},
      {"foo://Host/a\\b", "foo://Host/a\\b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = Url::parse(c.text);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->href(), c.normal);
  }
}

// A text starting with a digit has no scheme and is read as relative; a percent-encoded space in a
// host is decoded and then refused; 09 fails as an IPv4 part because a leading zero makes it
// octal.
TEST(ParseAbsoluteUrlTest, RefusesWithTheFaultNamed) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"socket", "relative URL without a base"},
      {"", "relative URL without a base"},
      {"/v1/devices", "relative URL without a base"},
      {"//host/path", "relative URL without a base"},
      {"1http://h/", "relative URL without a base"},
      {"https://", "empty host"},
      {"http://user@/x", "empty host"},
      {"http://h:65536/", "invalid port number"},
      {"http://h:8x/", "invalid port number"},
      {"http://[::1/", "invalid IPv6 address"},
      {"http://a b/", "invalid domain character"},
      {"http://a%20b/", "invalid domain character"},
      {"http://a<b/", "invalid domain character"},
      {"http://1.2.3.4.5/", "invalid IPv4 address"},
      {"http://256.1.1.1/", "invalid IPv4 address"},
      {"http://1.2.3.09/", "invalid IPv4 address"},
      // A setting is used as given: a control character is never dropped, always refused.
      {" \thttps://EXAMPLE.com/\n", "control character in URL"},
      {"htt\tp://ex\nample.com/a", "control character in URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = Url::parse(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.error);
  }
}

// A reference is followed as a browser follows a link on the base's page.
TEST(UrlResolveTest, ResolvesReferencesAsTheStandardDoes) {
  struct Case {
    const char* base;
    const char* reference;
    const char* expected;
  };
  // With a special base, the same scheme without slashes resolves as a relative path, while
  // another scheme starts an absolute URL whose host is x; ..%2f stays an ordinary segment; in
  // file URLs a drive written D| becomes D:.
  const Case cases[] = {
      {"http://example.org/foo/bar", "x", "http://example.org/foo/x"},
      {"http://example.org/foo/bar", "../x", "http://example.org/x"},
      {"http://example.org/foo/bar", "%2e%2E/x", "http://example.org/x"},
      {"http://example.org/foo/bar", "/v1/x/", "http://example.org/v1/x/"},
      {"http://example.org/foo/bar", "\\x", "http://example.org/x"},
      {"http://example.org/foo/bar", "//other:81/y", "http://other:81/y"},
      {"http://example.org/foo/bar?q#f", "?r", "http://example.org/foo/bar?r"},
      {"http://example.org/foo/bar?q#f", "#g", "http://example.org/foo/bar?q#g"},
      {"http://example.org/foo/bar?q#f", "", "http://example.org/foo/bar?q"},
      // The same special scheme without slashes is a relative reference; another one is not.
      {"http://example.org/foo/bar", "http:x", "http://example.org/foo/x"},
      {"http://example.org/foo/bar", "https:x", "https://x/"},
      {"http://u:p@example.org:8080/a/", "v1/b", "http://u:p@example.org:8080/a/v1/b"},
      {"https://h.test/a/..%2f/b", "v1/devices/register",
       "https://h.test/a/..%2f/v1/devices/register"},
      {"https://h.test/a/%zz/b|", "c|d", "https://h.test/a/%zz/c|d"},
      {"https://h/api", "wss://s.test/v2/device", "wss://s.test/v2/device"},
      {"foo://h/a/b", "c", "foo://h/a/c"},
      {"file:///C:/a/b", "..", "file:///C:/"},
      {"file:///C:/a/b", "/x", "file:///C:/x"},
      {"file:///C:/a/b", "D|/y", "file:///D:/y"},
      {"mailto:someone", "#f", "mailto:someone#f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.reference);
    auto base = Url::parse(c.base);
    ASSERT_TRUE(base) << base.error().display();
    auto resolved = base->resolve(c.reference);
    ASSERT_TRUE(resolved) << resolved.error().display();
    EXPECT_EQ(resolved->href(), c.expected);
    // The resolved URL reads back as itself, as parsed ones do.
    EXPECT_EQ(Url::parse(resolved->href()).value(), *resolved);
  }

  // A base with an opaque path takes a fragment-only reference, as the mailto row above shows, but
  // a path reference such as x fails.
  auto opaque = Url::parse("mailto:someone").value().resolve("x");
  ASSERT_FALSE(opaque);
  EXPECT_EQ(opaque.error().display(), "relative URL with a cannot-be-a-base base");
  auto no_base = Url().resolve("x");
  ASSERT_FALSE(no_base);
  EXPECT_EQ(no_base.error().display(), "relative URL without a base");
  // An unterminated IPv6 host in a reference is refused, not resolved.
  EXPECT_FALSE(Url::parse("http://h/").value().resolve("//[::1"));
}

TEST(UrlChangeTest, AQueryOrASegmentCannotBreakOutOfItsPart) {
  Url url = Url::parse("wss://h/v2/device?old=1#f").value();
  // percent_encoded escapes &, =, #, / and the UTF-8 bytes, so the value cannot split into another
  // parameter; set_query keeps the % of those escapes rather than encoding them twice.
  url.set_query("device_id=" + percent_encoded("a b&c=d#e/é"));
  EXPECT_EQ(url.request_target(), "/v2/device?device_id=a%20b%26c%3Dd%23e%2F%C3%A9");
  // Even without percent_encoded, set_query escapes the # that would start a fragment, the space,
  // quotes, angle brackets and the control byte.
  url.set_query("a b#\"<>'\x01");
  EXPECT_EQ(url.query(), "a%20b%23%22%3C%3E%27%01");
  // nullopt removes the query with its ?, and remove_fragment drops #f.
  url.set_query(std::nullopt);
  url.remove_fragment();
  EXPECT_EQ(url.href(), "wss://h/v2/device");

  Url dir = Url::parse("https://u:p@h/a/").value();
  // append_path_segment escapes dots and the separators /, ? and #, so .. and . stay literal
  // segments instead of climbing out of /a/, and no segment can start a query or fragment.
  for (const char* segment : {"..", ".", "x/../y", "?#", "manifest.json"}) {
    dir.append_path_segment(segment);
  }
  EXPECT_EQ(dir.request_target(), "/a/%2E%2E/%2E/x%2F..%2Fy/%3F%23/manifest.json");
  // remove_credentials drops user and password, leaving host and path as they were.
  dir.remove_credentials();
  EXPECT_EQ(dir.href(), "https://h/a/%2E%2E/%2E/x%2F..%2Fy/%3F%23/manifest.json");
  // https with no written port gives its default, 443; a non-special scheme has no default port.
  EXPECT_EQ(dir.port_or_default(), 443);
  EXPECT_EQ(Url::parse("foo://h/").value().port_or_default(), std::nullopt);
}

}  // namespace
}  // namespace quarn::core
