#include "utils/json_writer.h"

#include <gtest/gtest.h>

namespace quarn::utils::json {
namespace {

// Returns the quoted form of s, written into an empty buffer.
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
  // The last three rows show the replacement rule. A truncated three-byte sequence is one invalid
  // run and gives one U+FFFD. A surrogate encoding and an overlong two-byte form give one U+FFFD
  // per byte, since no prefix of them is valid.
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

// Exercises every value kind and both empty containers; string("x", "y") writes its two parts as
// the single string "xy".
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

// Compact output has no spaces. Pretty output indents by two spaces, writes ": " after keys, keeps
// empty containers as {} and [], and ends without a newline.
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

}  // namespace
}  // namespace quarn::utils::json
