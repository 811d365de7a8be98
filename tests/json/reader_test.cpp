#include "json/reader.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::json {
namespace {

// Everything a reader can see of a document, one line per node, then the syntax error.
std::string dump(const Document& d) {
  std::string out;
  const std::uint32_t nodes = d.has_root() ? d.node(0).span : 0;
  for (std::uint32_t i = 0; i < nodes; ++i) {
    const Node& n = d.node(i);
    out += fmt::format("{} k{} c{} b{} d{} m{} s{} n{} [{},{}) ", i, static_cast<int>(n.kind),
                       n.complete, n.boolean, n.depth(), n.max_depth(), n.span, n.count(), n.begin,
                       n.end);
    if (n.kind == Kind::String) out += debug_quote(d.str(i));
    if (n.kind == Kind::UInt) out += std::to_string(n.num.u);
    if (n.kind == Kind::Int) out += std::to_string(n.num.i);
    if (n.kind == Kind::Float) out += format_float(n.num.f);
    out += '\n';
  }
  if (d.syntax_error()) out += "error: " + d.display(*d.syntax_error());
  return out;
}

// The value of node `i` and everything below it, as nlohmann's DOM holds it.
nlohmann::json to_nlohmann(const Document& d, std::uint32_t i) {
  const Node& n = d.node(i);
  switch (n.kind) {
    case Kind::Null:
      return nullptr;
    case Kind::Bool:
      return n.boolean;
    case Kind::UInt:
      return n.num.u;
    case Kind::Int:
      return n.num.i;
    case Kind::Float:
      return n.num.f;
    case Kind::String:
      return std::string(d.str(i));
    case Kind::Array: {
      nlohmann::json out = nlohmann::json::array();
      for (std::uint32_t k = i + 1; k < i + n.span; k += d.node(k).span) {
        out.push_back(to_nlohmann(d, k));
      }
      return out;
    }
    case Kind::Object: {
      nlohmann::json out = nlohmann::json::object();
      for (std::uint32_t k = i + 1; k + 1 < i + n.span; k += 1 + d.node(k + 1).span) {
        out[std::string(d.str(k))] = to_nlohmann(d, k + 1);
      }
      return out;
    }
  }
  return nullptr;
}

// The document is the one nlohmann's own parser makes of the text: refused exactly when
// nlohmann refuses it (and when it starts with a byte order mark, which nlohmann skips), the same
// values otherwise, and every value read before the end or a syntax error stands at its place:
// its bytes [begin, end) alone are that value to nlohmann.
void expect_nlohmanns_document(std::string_view text) {
  SCOPED_TRACE(debug_quote(text));
  const Document d = Document::parse(text);
  const bool refused = !nlohmann::json::accept(text) || text.starts_with("\xEF\xBB\xBF");
  ASSERT_EQ(d.syntax_error().has_value(), refused) << dump(d);
  if (refused) {
    EXPECT_LE(d.syntax_error()->pos, text.size());
  } else {
    ASSERT_TRUE(d.has_root());
    EXPECT_EQ(to_nlohmann(d, 0).dump(), nlohmann::json::parse(text).dump());
  }
  const std::uint32_t nodes = d.has_root() ? d.node(0).span : 0;
  for (std::uint32_t i = 0; i < nodes; ++i) {
    const Node& n = d.node(i);
    if (!n.complete) continue;
    SCOPED_TRACE(i);
    ASSERT_LE(n.begin, n.end);
    ASSERT_LE(n.end, text.size());
    const std::string_view own = text.substr(n.begin, n.end - n.begin);
    ASSERT_TRUE(nlohmann::json::accept(own)) << debug_quote(own);
    EXPECT_EQ(nlohmann::json::parse(own).dump(), to_nlohmann(d, i).dump());
  }
}

// Plain and escaped strings, whole numbers, fractions and integers out of range, nesting, white
// space, and texts with syntax errors of every kind.
const std::vector<std::string> kTexts = {
    R"({"resultType":"CommandResult","id":"task-1","result":"ok","error":"","statusCode":0,)"
    R"("timestamp":"2026-12-15T05:00:00.123456Z","idempotencyKey":"0f8e"})",
    " \t\r\n[ 1 , -2 , 0 , -0 , true , false , null , \"\" , [ ] , { } ] \n",
    R"({"a":{"b":[[],[{}],{"c":[1,[2,[3]]]}]},"a":"again"})",
    R"(["\"\\\/\b\f\n\r\t","\u0000\u001f\u007F\u00e9\u20AC\uD83D\uDE00","x\u0041y"])",
    "[\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD\xED\x9F\xBF\xF4\x8F\xBF\xBF\"]",
    "[18446744073709551615,-9223372036854775808,9223372036854775808]",
    "[18446744073709551616]",
    "[-9223372036854775809]",
    "[1.5,2e3,-0.0,1E-2]",
    "1e999",
    "\"top\"",
    "  42  ",
    "null",
    "",
    "   ",
    "[01]",
    "[-]",
    "[1,]",
    R"({"a":1,})",
    R"({"a" 1})",
    R"({1:2})",
    "[tru]",
    "[nul, 1]",
    "[1 2]",
    "{\"a\":1}}",
    "{\"a\":[1,2}",
    R"(["\x"])",
    R"(["\u12G4"])",
    R"(["\uD800"])",
    R"(["\uD800\u0041"])",
    R"(["\uDC00"])",
    "[\"\x01\"]",
    "[\"\xC0\xAF\"]",
    "[\"\xE0\x80\xAF\"]",
    "[\"\xED\xA0\x80\"]",
    "[\"\xF4\x90\x80\x80\"]",
    "[\"\xF5\"]",
    "[\"\x80\"]",
    "[\"\xE2\x82\"]",
    "\xEF\xBB\xBF[]",
    "{\"unclosed\":[1,{\"x\":\"y",
    "[1]/*c*/",
    std::string("[\"a\0b\",\0]", 9),
};

TEST(JsonDocumentTest, BuildsNlohmannsDocument) {
  for (const std::string& text : kTexts) expect_nlohmanns_document(text);
}

// Every cut of each text and each byte changed to one that matters to the grammar: what nlohmann
// takes is built as it builds it, what it refuses is refused, with the values before the fault.
TEST(JsonDocumentTest, MatchesNlohmannOnDamagedTexts) {
  constexpr std::string_view kBytes = "\"\\,:[]{}0-.eu \x80\xC3";
  for (const std::string& text : kTexts) {
    for (std::size_t cut = 0; cut < text.size(); ++cut) {
      expect_nlohmanns_document(std::string_view(text).substr(0, cut));
      for (char b : kBytes) {
        std::string changed = text;
        changed[cut] = b;
        expect_nlohmanns_document(changed);
      }
    }
  }
}

// Documents of many nodes (kept in blocks) and of deep nesting (levels kept up to 65535) read
// as small and shallow ones do.
TEST(JsonDocumentTest, LargeAndDeepDocuments) {
  std::string many = "[";
  for (int i = 0; i < 30000; ++i) {
    if (i > 0) many += ',';
    many +=
        R"({"id":"s)" + std::to_string(i) + R"(","codes":[")" + std::to_string(i % 7) + R"("]})";
  }
  many += "]";
  expect_nlohmanns_document(many);
  const Document doc = Document::parse(many);
  ASSERT_GT(doc.node(0).span, 4 * NodeList::kBlockSize);
  EXPECT_EQ(doc.node(0).count(), 30000u);
  EXPECT_EQ(doc.str(doc.node(0).span - 1), "4");  // the last code of the last object (29999 % 7)

  const std::string deep = std::string(70000, '[') + std::string(70000, ']');
  const Document deep_doc = Document::parse(deep);
  ASSERT_TRUE(deep_doc.has_root());
  EXPECT_FALSE(deep_doc.syntax_error());
  EXPECT_EQ(deep_doc.node(0).max_depth(), 65535u);
  EXPECT_EQ(deep_doc.node(69999).depth(), 65535u);
  // The first container beyond the limit is still found where it is.
  auto refused = buffer(Val{&deep_doc, 0});
  ASSERT_FALSE(refused);
  EXPECT_EQ(deep_doc.display(refused.error()), "recursion limit exceeded at line 1 column 128");
}

}  // namespace
}  // namespace quarn::json
