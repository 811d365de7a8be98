/*
 * Checks the agent's URL parsing against a browser parser's verdicts, and the two forms a parsed
 * URL takes. parse_url_standard gives a URL whose href() is the standard's serialisation and whose
 * to_uri() is a form Boost.URL accepts. parse_absolute_url gives what the agent holds: for every
 * accepted text its buffer must equal to_uri(), and for every rejected text both parsers must
 * fail. Control characters and bytes that aren't UTF-8 are refused, each with its own error text.
 */
#include "websockets/url_standard.h"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>
#include <fstream>
#include <nlohmann/json.hpp>

#include "websockets/settings_messages.h"

namespace quarn::websockets {
namespace {

// One fixture row: the raw line (kept for tracing), the decoded input, the verdict and the
// expected href.
struct UrlCase {
  std::string line;
  std::string input;
  std::string verdict;  // OK, FAIL or REFUSED
  std::string href;
};

// fixtures/url_cases.tsv: a browser's parser's verdict on 175 URL texts.
std::vector<UrlCase> url_cases() {
  std::ifstream file(std::string(QUARN_TESTS_SOURCE_DIR) +
                     "/agent/websockets/fixtures/url_cases.tsv");
  std::vector<UrlCase> cases;
  std::string line;
  while (std::getline(file, line)) {
    // Blank lines and lines starting with '#' are skipped as comments.
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> cols;
    std::size_t start = 0;
    // Splits on every tab; the text after the last tab becomes the final column, and resize(4)
    // pads short rows so the column indexes below are always valid.
    for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1) {
      cols.push_back(line.substr(start, tab - start));
    }
    cols.push_back(line.substr(start));
    cols.resize(4);
    cases.push_back({line, nlohmann::json::parse(cols[0]).get<std::string>(), cols[1], cols[2]});
  }
  return cases;
}

TEST(UrlStandardTest, GivesTheStandardsVerdictAndSerialisation) {
  const std::vector<UrlCase> cases = url_cases();
  // Guards against a missing or cut-short fixture: a file that fails to open yields zero cases,
  // not an error.
  ASSERT_EQ(cases.size(), 175u);
  for (const UrlCase& c : cases) {
    SCOPED_TRACE(c.line);
    auto url = parse_url_standard(c.input);
    auto held = parse_absolute_url(c.input);
    if (c.verdict == "OK") {
      ASSERT_TRUE(url) << url.error().display();
      EXPECT_EQ(url->href(), c.href);
      // What the agent holds and sends: the URI form, which Boost.URL reads back unchanged.
      ASSERT_TRUE(held) << held.error().display();
      EXPECT_EQ(held->buffer(), url->to_uri());
    } else {
      ASSERT_TRUE(c.verdict == "FAIL" || c.verdict == "REFUSED") << c.verdict;
      // On FAIL or REFUSED both parsers must reject. The streamed messages are evaluated only when
      // the expectation fails, which is exactly when the result holds a value to print.
      EXPECT_FALSE(url) << url->href();
      EXPECT_FALSE(held) << held->buffer();
      // A REFUSED row is one the standard accepts only by changing the text; the agent rejects it
      // with the control-character message.
      if (c.verdict == "REFUSED" && !url) {
        EXPECT_EQ(url.error().display(), "control character in URL");
      }
    }
  }
}

// Controls at the start, at the end and in the middle, DEL, one in the query and a trailing NUL
// (kept by the explicit length 10) are all refused outright. A 0xFF byte gets the separate
// not-UTF-8 error.
TEST(UrlStandardTest, RefusesEveryControlCharacterTheStandardWouldDropOrEncode) {
  for (const std::string& text : {
           std::string("\x01http://x/"),
           std::string("http://x/\n"),
           std::string("http://x/a\rb"),
           std::string("http://x/\x7f"),
           std::string("http://x/?q=\x1f"),
           std::string("http://x/\0", 10),
       }) {
    SCOPED_TRACE(nlohmann::json(text).dump());
    auto url = parse_url_standard(text);
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().display(), "control character in URL");
  }
  auto bytes = parse_url_standard("http://x/\xff");
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().display(), "URL is not UTF-8");
}

// Where the standard's text holds what a URI cannot, the URI form encodes it and nothing else.
TEST(UrlStandardTest, TheUriFormEncodesOnlyWhatAUriCannotHold) {
  struct Case {
    const char* text;
    const char* href;
    const char* uri;
  };
  // An invalid escape gets its '%' encoded while a valid %41 is kept. Characters the standard
  // leaves raw, such as '{', '|', '\\', '[' and space, are percent-encoded only in the URI form.
  // The last row shows lowercasing, IPv6 compression, default port removal and dot-segment removal
  // applied to both forms.
  const Case cases[] = {
      {"http://example.com/%zz/%41", "http://example.com/%zz/%41", "http://example.com/%25zz/%41"},
      {"http://a{b.com/", "http://a{b.com/", "http://a%7Bb.com/"},
      {"foo:a b|c", "foo:a b|c", "foo:a%20b%7Cc"},
      {"foo://h/a\\b|c[d]", "foo://h/a\\b|c[d]", "foo://h/a%5Cb%7Cc%5Bd%5D"},
      {"http://h/?a{b}|c#d`e^", "http://h/?a{b}|c#d%60e^", "http://h/?a%7Bb%7D%7Cc#d%60e%5E"},
      {"http://u%zz:p@h/", "http://u%zz:p@h/", "http://u%25zz:p@h/"},
      {"foo:/.//p", "foo:/.//p", "foo:/.//p"},
      {"HTTPS://[0:0::1]:443/a/./b/../c", "https://[::1]/a/c", "https://[::1]/a/c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = parse_url_standard(c.text);
    ASSERT_TRUE(url) << url.error().display();
    EXPECT_EQ(url->href(), c.href);
    EXPECT_EQ(url->to_uri(), c.uri);
    // Parsing the href again must give an equal URL, so the serialisation is stable under a round
    // trip.
    auto again = parse_url_standard(url->href());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *url) << "the serialisation reads back as another URL";
    // The URI form must also parse as a URI under Boost.URL's own grammar.
    EXPECT_TRUE(boost::urls::parse_uri(url->to_uri()));
  }
}

}  // namespace
}  // namespace quarn::websockets
