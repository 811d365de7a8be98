#include "json/writer.h"

#include <gtest/gtest.h>

namespace quarn::json {
namespace {

std::string quoted(std::string_view s) {
  std::string out;
  append_quoted(out, s);
  return out;
}

TEST(JsonWriterTest, StringEscapes) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"plain /", "\"plain /\""},
      {"\"\\", "\"\\\"\\\\\""},
      {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {std::string_view("\x00\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
      {"\x7f", "\"\x7f\""},
      {"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", "\"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\""},
      // Bytes that are not UTF-8 become U+FFFD, one per maximal invalid sequence.
      {"a\xFF"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"\xE2\x82", "\"\xEF\xBF\xBD\""},
      {"\xE2\x82x", "\"\xEF\xBF\xBDx\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    EXPECT_EQ(quoted(c.in), c.out);
  }
}

// What the writer leaves as it is but ends or rewrites a line for some reader is written as its
// escape, which reads back as the same value; everything else, other text beyond ASCII and the
// writer's own escapes and line breaks among it, stays byte for byte.
TEST(JsonWriterTest, LineBreakersEscapedForALogOrATerminal) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"{\"a\": \"x\xC2\x85y\"}", "{\"a\": \"x\\u0085y\"}"},
      {"\"\xC2\x80\xC2\x9B[2J\xC2\x9F\"", "\"\\u0080\\u009b[2J\\u009f\""},
      {"\"\xE2\x80\xA8\xE2\x80\xA9\"", "\"\\u2028\\u2029\""},
      {"{\n  \"\xC3\xA9\xE2\x82\xAC\xC2\xA0\xC2\xBF\": \"\\n\"\n}",
       "{\n  \"\xC3\xA9\xE2\x82\xAC\xC2\xA0\xC2\xBF\": \"\\n\"\n}"},
      {"\"\xE2\x80\xA7\xE2\x80\xAA\"", "\"\xE2\x80\xA7\xE2\x80\xAA\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    EXPECT_EQ(with_line_breakers_escaped(c.in), c.out);
  }
}

void sample(Writer& w) {
  w.begin_object();
  w.key("a");
  w.begin_array();
  w.number(std::uint64_t{1});
  w.begin_object();
  w.end_object();
  w.begin_array();
  w.end_array();
  w.null();
  w.end_array();
  w.key("b");
  w.boolean(false);
  w.key("c");
  w.number(std::int64_t{-2});
  w.key("d");
  w.string("x", "y");
  w.end_object();
}

TEST(JsonWriterTest, CompactAndPrettyLayouts) {
  std::string compact;
  Writer c(compact);
  sample(c);
  EXPECT_EQ(compact, R"({"a":[1,{},[],null],"b":false,"c":-2,"d":"xy"})");

  std::string pretty;
  Writer p(pretty, Writer::Style::Pretty);
  sample(p);
  EXPECT_EQ(pretty,
            "{\n"
            "  \"a\": [\n"
            "    1,\n"
            "    {},\n"
            "    [],\n"
            "    null\n"
            "  ],\n"
            "  \"b\": false,\n"
            "  \"c\": -2,\n"
            "  \"d\": \"xy\"\n"
            "}");
}

// The writer keeps the first 64 levels' state in bits and deeper ones apart: separators and
// indentation stay right across that boundary, on the way in and out.
TEST(JsonWriterTest, DeepNestingAcrossSixtyFourLevels) {
  constexpr int kLevels = 70;
  const auto write = [](Writer& w) {
    for (int i = 0; i < kLevels; ++i) {
      w.begin_array();
      w.number(std::int64_t{i});
    }
    w.begin_object();
    w.end_object();
    for (int i = 0; i < kLevels; ++i) {
      w.end_array();
      w.boolean(true);  // a sibling after each closed level (the last one at the top)
    }
  };
  std::string compact;
  Writer c(compact);
  c.begin_array();
  write(c);
  c.end_array();
  std::string expected = "[";
  for (int i = 0; i < kLevels; ++i) expected += "[" + std::to_string(i) + ",";
  expected += "{}";
  for (int i = 0; i < kLevels; ++i) expected += "],true";
  expected += "]";
  EXPECT_EQ(compact, expected);

  std::string pretty;
  Writer p(pretty, Writer::Style::Pretty);
  p.begin_array();
  write(p);
  p.end_array();
  const auto indent = [](int level) {
    return std::string(static_cast<std::size_t>(level) * 2, ' ');
  };
  expected = "[";
  for (int i = 0; i < kLevels; ++i) {
    expected += "\n" + indent(i + 1) + "[\n" + indent(i + 2) + std::to_string(i) + ",";
  }
  expected += "\n" + indent(kLevels + 1) + "{}";
  for (int i = kLevels - 1; i >= 0; --i) {
    expected += "\n" + indent(i + 1) + "],\n" + indent(i + 1) + "true";
  }
  expected += "\n]";
  EXPECT_EQ(pretty, expected);
}

}  // namespace
}  // namespace quarn::json
