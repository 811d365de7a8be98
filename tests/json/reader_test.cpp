#include "json/reader.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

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

void expect_same_document(std::string_view text) {
  SCOPED_TRACE(debug_quote(text));
  EXPECT_EQ(dump(Document::parse(text)), dump(Document::parse_reference(text)));
}

// Texts the fast scan takes, and texts it hands back to nlohmann's parser (syntax errors,
// fractions, integers out of range), which must give the same document either way.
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

TEST(JsonDocumentTest, FastScanBuildsTheReferenceDocument) {
  for (const std::string& text : kTexts) expect_same_document(text);
}

// Every cut of each text and each byte changed to one that matters to the grammar: what the scan
// takes it must build as nlohmann would, and what it refuses must come out as nlohmann's error.
TEST(JsonDocumentTest, FastScanMatchesTheReferenceOnDamagedTexts) {
  constexpr std::string_view kBytes = "\"\\,:[]{}0-.eu \x80\xC3";
  for (const std::string& text : kTexts) {
    for (std::size_t cut = 0; cut < text.size(); ++cut) {
      expect_same_document(std::string_view(text).substr(0, cut));
      for (char b : kBytes) {
        std::string changed = text;
        changed[cut] = b;
        expect_same_document(changed);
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
  expect_same_document(many);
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
