/*
 * Checks that records declared as lists of fields read JSON text into C++ values, report each
 * fault with the right message and place, and write their values back. Each test record's
 * json_read hands its value to one Record built on first use; the same Record drives json_write,
 * so reading and writing share one field order. Shape and Merged read an "A" or "B" tag first,
 * then read the rest of their object as an Inner through inner_record(). error_of reduces any read
 * to a single string, either "(read)" or the fault's display, so each case table compares one
 * string per text.
 */
#include "json/rules.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quarn::json {
namespace {

// Small records declared the way the model's records are, to exercise the shared rules.
struct Inner {
  // Fields in declared order; the array form takes them in this order, so ["n",1,2] fills name,
  // code and count.
  std::string name;
  std::optional<std::int32_t> code;
  // The initialiser matches the field's defaulted(7), so an Inner read with count absent equals
  // Inner{..., 7} under the defaulted operator==.
  std::uint32_t count = 7;

  // Defined below inner_record() so the read and the write go through the same field list.
  static Read<Inner> json_read(Val v, const Ctx& c);
  void json_write(Writer& w) const;
  friend bool operator==(const Inner&, const Inner&) = default;
};

// A function-local static, built once on first call and shared by Inner's own read and write and
// by the bodies of Shape and Merged. The record name "Inner" is the one quoted in messages such as
// "expected struct Inner with 3 elements".
const Record<Inner>& inner_record() {
  static const Record<Inner> r("Inner", {
                                            field("name", &Inner::name),
                                            field("code", &Inner::code),
                                            field("count", &Inner::count).defaulted(7),
                                        });
  return r;
}
Read<Inner> Inner::json_read(Val v, const Ctx& c) { return inner_record().read(v, c); }
void Inner::json_write(Writer& w) const { inner_record().write(w, *this); }

// A record of one field, used only so the length message can be checked in its singular form, "1
// element".
struct One {
  std::string only;
  static Read<One> json_read(Val v, const Ctx& c) {
    static const Record<One> r("One", {field("only", &One::only)});
    return r.read(v, c);
  }
  void json_write(Writer& w) const { w.string(only); }
};

// A record holding every value kind, read straight from the text.
struct Outer {
  std::string text;
  bool flag = false;
  std::uint64_t big = 0;
  std::vector<Inner> items;
  std::map<std::string, std::string> tags;
  std::optional<Inner> inner;
  // Defaulted to UtcTime{}, which writes as "1970-01-01T00:00:00Z" in PrettyForm.
  core::UtcTime when{};

  static Read<Outer> json_read(Val v, const Ctx& c);
  void json_write(Writer& w) const;
};

// "text" and "inner" carry no default: a missing "text" is refused, while the cases show that the
// optional "inner" may still be left out of an object.
const Record<Outer>& outer_record() {
  static const Record<Outer> r("Outer", {
                                            field("text", &Outer::text),
                                            field("flag", &Outer::flag).defaulted(false),
                                            field("big", &Outer::big).defaulted(0),
                                            field("items", &Outer::items).defaulted({}),
                                            field("tags", &Outer::tags).defaulted({}),
                                            field("inner", &Outer::inner),
                                            field("when", &Outer::when).defaulted(core::UtcTime{}),
                                        });
  return r;
}
Read<Outer> Outer::json_read(Val v, const Ctx& c) { return outer_record().read(v, c); }
void Outer::json_write(Writer& w) const { outer_record().write(w, *this); }

// A tagged record: {"kind": "A" | "B", ...}.
constexpr std::string_view kKinds[] = {"A", "B"};
// The tag key, the type name quoted in "expected internally tagged enum Shape", and the variant
// names, whose positions become Shape::variant.
const TagSpec kTag{"kind", "Shape", kKinds};

// A tagged record. read_tagged finds "kind" anywhere in the object, and read_as then reads the
// remaining content as an Inner. Each failed step passes its error on unchanged through
// core::fail. Writing always puts the tag first, followed by the body's members in the same
// object, so {"name":"n",...,"kind":"B"} comes back with "kind" leading.
struct Shape {
  std::size_t variant = 0;
  Inner body;
  static Read<Shape> json_read(Val v, const Ctx& c) {
    auto b = read_tagged(v, c, kTag);
    if (!b) return core::fail(std::move(b).error());
    auto r = b->read_as(inner_record());
    if (!r) return core::fail(std::move(r).error());
    return Shape{b->variant, std::move(*r)};
  }
  void json_write(Writer& w) const {
    w.begin_object();
    write_tag(w, kTag, variant);
    inner_record().write_members(w, body);
    w.end_object();
  }
};

// A record holding a tagged record merged into its object, as Task holds EnumTask.
struct Merged {
  std::size_t variant = 0;
  Inner body;
  static Read<Merged> json_read_members(std::span<const Member> ms, const Document& d,
                                        const Ctx& c) {
    auto b = read_tagged_members(ms, d, c, kTag);
    if (!b) return core::fail(std::move(b).error());
    auto r = b->read_as(inner_record());
    if (!r) return core::fail(std::move(r).error());
    return Merged{b->variant, std::move(*r)};
  }
  void json_write_members(Writer& w) const {
    write_tag(w, kTag, variant);
    inner_record().write_members(w, body);
  }
};

struct Holder {
  std::string id;
  Merged merged;
  static Read<Holder> json_read(Val v, const Ctx& c) {
    static const Record<Holder> r("Holder",
                                  {field("id", &Holder::id), quarn::json::merged(&Holder::merged)});
    return r.read(v, c);
  }
  void json_write(Writer&) const {}
};

// A recursive record read straight from the text.
struct Tree {
  std::vector<Tree> kids;
  static Read<Tree> json_read(Val v, const Ctx& c) {
    static const Record<Tree> r("Tree", {field("kids", &Tree::kids).defaulted({})});
    return r.read(v, c);
  }
  void json_write(Writer&) const {}
};

template <class T>
std::string error_of(std::string_view text) {
  // A successful read is shown as "(read)"; a failed read is shown by its display, which names the
  // line and column when the fault has a place.
  auto r = from_json<T>(text);
  return r ? std::string("(read)") : r.error().display();
}

// Wraps core in levels copies of open and close; for example, nested("[", "]", 2, "1") gives
// "[[1]]".
std::string nested(const std::string& open, const std::string& close, int levels,
                   const std::string& core) {
  std::string s;
  for (int i = 0; i < levels; ++i) s += open;
  s += core;
  for (int i = 0; i < levels; ++i) s += close;
  return s;
}

// Reads every kind of value, then writes the result back. The second items element uses the array
// form, and the time is normalised to UTC.
TEST(JsonRulesTest, RecordReadsAndWritesBackInDeclaredOrder) {
  const std::string text =
      R"({"text":"a\"b\\c\n","flag":true,"big":18446744073709551615,)"
      R"("items":[{"name":"x","code":-5,"count":1},["y",null]],"tags":{"k":"v"},)"
      R"("inner":null,"when":"2024-02-29T23:59:59.5+02:00"})";
  auto r = from_json<Outer>(text);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->items.size(), 2u);
  EXPECT_EQ(r->items[1], (Inner{"y", std::nullopt, 7}));  // missing trailing defaulted element
  // 23:59:59.5 at +02:00 minus two hours gives 21:59:59.500Z.
  EXPECT_EQ(core::format_auto_z(r->when), "2024-02-29T21:59:59.500Z");
  EXPECT_EQ(to_json(*r),
            R"({"text":"a\"b\\c\n","flag":true,"big":18446744073709551615,)"
            R"("items":[{"name":"x","code":-5,"count":1},{"name":"y","code":null,"count":7}],)"
            R"("tags":{"k":"v"},"inner":null,"when":"2024-02-29T21:59:59.500Z"})");
}

// Columns count from 1 and name the last byte read at the fault. In {"text":null} that is the
// final l, at column 12; in {} it is the closing brace, at column 2, where the missing field is
// found.
TEST(JsonRulesTest, KeysAbsentNullAndRepeated) {
  struct Case {
    const char* text;
    const char* expected;  // error display, or "(read)"
  };
  const Case cases[] = {
      {R"({"text":"a"})", "(read)"},
      {R"({})", "missing field `text` at line 1 column 2"},
      {R"({"text":null})", "invalid type: null, expected a string at line 1 column 12"},
      {R"({"text":"a","flag":null})", "invalid type: null, expected a boolean at line 1 column 23"},
      {R"({"text":"a","inner":{"code":1}})", "missing field `name` at line 1 column 30"},
      {R"({"text":"a","text":"b"})", "duplicate field `text` at line 1 column 18"},
      {R"({"text":"a","inner":null,"inner":null})", "duplicate field `inner` at line 1 column 32"},
      {R"({"Text":"a"})", "missing field `text` at line 1 column 12"},
      {R"({"te\u0078t":"a"})", "(read)"},  // keys compare after unescaping
      {R"({"text":"a","x":1,"x":{"deep":[1,{"a":[]}]}})", "(read)"},
      {R"({"x":1,"text":"a","y":[]})", "(read)"},
      {R"({"text":"a","items":null})",
       "invalid type: null, expected a sequence at line 1 column 24"},
      {R"({"text":"a","tags":[]})", "invalid type: sequence, expected a map at line 1 column 20"},
      {R"({"text":"a","tags":{"k":1}})",
       "invalid type: integer `1`, expected a string at line 1 column 25"},
      {R"("a")", "invalid type: string \"a\", expected struct Outer at line 1 column 3"},
  };
  // SCOPED_TRACE puts the failing case's text into the failure output.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_of<Outer>(c.text), c.expected);
  }
}

// In the array form, an element may be left out only if its field is defaulted. ["n",null] reads
// because count is defaulted, but ["n"] fails because code has no default, even though it is
// optional. An extra element counts as trailing characters at that element; in ["n",1,2,3] the 3
// sits at column 10.
TEST(JsonRulesTest, ArrayForm) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {R"(["n",1,2])", "(read)"},
      {R"(["n",null])", "(read)"},  // trailing defaulted element
      {R"(["n"])", "invalid length 1, expected struct Inner with 3 elements at line 1 column 5"},
      {R"([])", "invalid length 0, expected struct Inner with 3 elements at line 1 column 2"},
      {R"(["n",1,2,3])", "trailing characters at line 1 column 10"},
      {R"(["n",1,2)", "EOF while parsing a list at line 1 column 8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_of<Inner>(c.text), c.expected);
  }
  EXPECT_EQ(error_of<One>("[]"),
            "invalid length 0, expected struct One with 1 element at line 1 column 2");
}

// A whole number outside the field's range is an "invalid value". Any other kind, including a
// fraction or an exponent form such as 1e3, is an "invalid type", and floats are quoted in
// shortest decimal form with ".0" added. 18446744073709551616 is beyond u64, so it is read as a
// float.
TEST(JsonRulesTest, Integers) {
  struct Case {
    const char* value;
    const char* expected;  // for an i32 field "code" of Inner
  };
  const Case cases[] = {
      {"2147483647", "(read)"},
      {"-2147483648", "(read)"},
      {"2147483648", "invalid value: integer `2147483648`, expected i32"},
      {"-2147483649", "invalid value: integer `-2147483649`, expected i32"},
      {"1.0", "invalid type: floating point `1.0`, expected i32"},
      {"1e3", "invalid type: floating point `1000.0`, expected i32"},
      {"-0.0", "invalid type: floating point `-0.0`, expected i32"},
      {"1.5e-7", "invalid type: floating point `0.00000015`, expected i32"},
      {"18446744073709551616",
       "invalid type: floating point `18446744073709552000.0`, expected i32"},
      {"\"1\"", "invalid type: string \"1\", expected i32"},
      {"true", "invalid type: boolean `true`, expected i32"},
      {"[1]", "invalid type: sequence, expected i32"},
      {"{}", "invalid type: map, expected i32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // The value is placed as Inner's i32 field "code".
    const std::string text = std::string(R"({"name":"n","code":)") + c.value + "}";
    const std::string got = error_of<Inner>(text);
    // Only the text before " at line" is compared, because the column changes with the length of
    // the value.
    EXPECT_EQ(got.substr(0, got.find(" at line")), c.expected);
  }
  // Unsigned widths.
  EXPECT_EQ(error_of<Inner>(R"({"name":"n","count":4294967296})"),
            "invalid value: integer `4294967296`, expected u32 at line 1 column 30");
  EXPECT_EQ(error_of<Inner>(R"({"name":"n","count":-1})"),
            "invalid value: integer `-1`, expected u32 at line 1 column 22");
  EXPECT_EQ(error_of<Outer>(R"({"text":"","big":-1})"),
            "invalid value: integer `-1`, expected u64 at line 1 column 19");
}

TEST(JsonRulesTest, SyntaxErrors) {
  struct Case {
    const char* text;
    const char* expected;
  };
  // In the items case the elements are read straight from the text, so the type error at the 1
  // (column 22) is met before the trailing comma. A leading byte order mark is refused at column
  // 1.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {R"({"text":"a"} x)", "trailing characters at line 1 column 14"},
      {R"({"text":"a"}{})", "trailing characters at line 1 column 13"},
      {R"({"text":"a",})", "trailing comma at line 1 column 13"},
      {R"({"text":"a","x":[1,]})", "trailing comma at line 1 column 20"},
      {R"({"text":"a","items":[1,]})",
       "invalid type: integer `1`, expected struct Inner at line 1 column 22"},
      {R"({"text":"a" /* c */})", "expected `,` or `}` at line 1 column 13"},
      {R"({"text":"a","big":+1})", "expected value at line 1 column 19"},
      {R"({"text":"a","big":01})", "invalid number at line 1 column 20"},
      {R"({"text":"a
"})",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {R"({"text":"\ud800"})", "lone leading surrogate in hex escape at line 1 column 16"},
      {R"({"text":"a")", "EOF while parsing an object at line 1 column 11"},
      {"\xEF\xBB\xBF{\"text\":\"a\"}", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_of<Outer>(c.text), c.expected);
  }
}

TEST(JsonRulesTest, FaultsAreReportedInTextOrder) {
  // Read straight from the text, a type error before a syntax error wins...
  EXPECT_EQ(error_of<Outer>(R"({"text":1,"x":})"),
            "invalid type: integer `1`, expected a string at line 1 column 9");
  // ...and a syntax error inside an undeclared value before a later type error wins.
  EXPECT_EQ(error_of<Outer>(R"({"x":[1,}, "text":1})"), "trailing comma at line 1 column 9");
  // Buffered content is checked whole before its types: the syntax error wins.
  EXPECT_EQ(error_of<Shape>(R"({"kind":"A","name":1,"x":[)"),
            "EOF while parsing a value at line 1 column 26");
}

TEST(JsonRulesTest, NestingLimit) {
  // "items" elements are Inner records: an array inside them at level 128 is refused.
  const std::string ok_depth = nested("[", "]", 126, "1");
  // The prefix {"kind":"A","name":"n","x": runs to column 27, so the 127 opening brackets take
  // columns 28 to 154. The last of them is level 128 counting the object, which is the place of
  // the refusal.
  const std::string too_deep = nested("[", "]", 127, "1");
  // The outer object is level 1, so 126 arrays inside reach level 127.
  EXPECT_EQ(error_of<Shape>(R"({"kind":"A","name":"n","x":)" + ok_depth + "}"), "(read)");
  EXPECT_EQ(error_of<Shape>(R"({"kind":"A","name":"n","x":)" + too_deep + "}"),
            "recursion limit exceeded at line 1 column 154");
  // A value skipped straight from the text has no limit.
  const std::string very_deep = nested("[", "]", 5000, "{}");
  // "x" is not a field of Outer, so its 5000 levels are skipped without the limit.
  EXPECT_EQ(error_of<Outer>(R"({"text":"a","x":)" + very_deep + "}"), "(read)");
  // A declared value read straight from the text is limited too: 64 objects each holding an
  // array put the innermost array at level 128.
  std::string tree = "{}";
  // Starting from {} at level 1, each wrap adds an object and an array, so after 63 wraps the
  // innermost {} is at level 127.
  for (int i = 1; i < 64; ++i) tree = R"({"kids":[)" + tree + "]}";
  EXPECT_EQ(error_of<Tree>(tree), "(read)");
  tree = R"({"kids":[)" + tree + "]}";
  // Each wrap prefix {"kids":[ is 9 bytes, so 64 wraps end at column 576, the innermost array's
  // bracket, at level 2 * 64 = 128.
  EXPECT_EQ(error_of<Tree>(tree), "recursion limit exceeded at line 1 column 576");
}

// The tag may appear anywhere in an object. In the array form it is the first element and the
// Inner elements follow, which gives its own length message when there are too many. A body fault
// carries no place, while a tag fault does.
TEST(JsonRulesTest, TaggedRecords) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {R"({"kind":"B","name":"n"})", "(read)"},
      {R"({"name":"n","kind":"B"})", "(read)"},
      {R"(["A","n",null,1])", "(read)"},
      {R"({"name":"n"})", "missing field `kind` at line 1 column 12"},
      {R"({"kind":"A","kind":"A","name":"n"})", "duplicate field `kind` at line 1 column 18"},
      {R"({"kind":"C","name":"n"})",
       "unknown variant `C`, expected `A` or `B` at line 1 column 11"},
      {R"({"kind":1,"name":"n"})",
       "invalid type: integer `1`, expected variant identifier at line 1 column 9"},
      // Faults of the body come from buffered content: no place when the record is the document.
      {R"({"kind":"A"})", "missing field `name`"},
      {R"({"kind":"A","name":1})", "invalid type: integer `1`, expected a string"},
      {R"({"kind":"A","name":"n","name":"m"})", "duplicate field `name`"},
      {R"(["A","n"])", "invalid length 1, expected struct Inner with 3 elements"},
      {R"(["A","n",1,2,3])", "invalid length 4, expected 3 elements in sequence"},
      {R"([])", "missing field `kind` at line 1 column 2"},
      {R"(5)",
       "invalid type: integer `5`, expected internally tagged enum Shape at line 1 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_of<Shape>(c.text), c.expected);
  }
  // The unknown key "x" is ignored, and the absent optional code is written as null.
  auto s = from_json<Shape>(R"({"name":"n","x":[1],"kind":"B","count":3})");
  ASSERT_TRUE(s);
  EXPECT_EQ(to_json(*s), R"({"kind":"B","name":"n","code":null,"count":3})");
}

// In the merged form, an integer tag is taken as a variant index: 1 reads, 2 is outside 0 <= i <
// 2, and -1 is refused as an identifier. Missing and duplicate keys are placed where they are
// found. The array form is refused because Holder reads only as an object.
TEST(JsonRulesTest, MergedRecords) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {R"({"id":"i","kind":"A","name":"n"})", "(read)"},
      {R"({"name":"n","kind":1,"id":"i"})", "(read)"},  // buffered tag: a position
      {R"({"id":"i","kind":2,"name":"n"})",
       "invalid value: integer `2`, expected variant index 0 <= i < 2 at line 1 column 30"},
      {R"({"id":"i","kind":-1,"name":"n"})",
       "invalid type: integer `-1`, expected variant identifier at line 1 column 31"},
      {R"({"id":"i","name":"n"})", "missing field `kind` at line 1 column 21"},
      {R"({"kind":"A","name":"n"})", "missing field `id` at line 1 column 23"},
      {R"({"kind":"A"})", "missing field `id` at line 1 column 12"},
      {R"({"id":"i","id":"j","kind":"A","name":"n"})", "duplicate field `id` at line 1 column 14"},
      {R"({"id":"i","kind":"A","kind":"A","name":"n"})",
       "duplicate field `kind` at line 1 column 43"},
      {R"({"id":"i","kind":"A","name":5})",
       "invalid type: integer `5`, expected a string at line 1 column 30"},
      {R"(["i","A","n"])", "invalid type: sequence, expected struct Holder at line 1 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_of<Holder>(c.text), c.expected);
  }
}

TEST(JsonRulesTest, Enumerations) {
  constexpr std::string_view names[] = {"red", "green", "blue"};
  // A true entry marks a variant that carries data; here only "blue" does.
  constexpr bool data[] = {false, false, true};
  const EnumSpec spec{"Colour", names, data};
  // Reads text as a Colour. The callback reads a data-carrying variant's value as a list of
  // strings and keeps it, so the result is the name followed by ":" and the first string.
  const auto read = [&](std::string_view text, bool buffered) -> std::string {
    const Document doc = Document::parse(text);
    std::vector<std::string> got_data;
    // The first Ctx value picks the buffered or the direct reading; the messages are compared
    // without any place.
    auto r = read_enum(Val{&doc, 0}, Ctx{buffered, kNoPos}, spec,
                       [&](std::size_t, Val d, const Ctx& c) -> ReadStatus {
                         auto l = Codec<std::vector<std::string>>::read(d, c);
                         if (!l) return core::fail(std::move(l).error());
                         got_data = *l;
                         return {};
                       });
    if (!r) return r.error().message;
    return std::string(names[*r]) + (got_data.empty() ? "" : ":" + got_data[0]);
  };
  struct Case {
    const char* text;
    bool buffered;
    const char* expected;
  };
  // A unit variant may be a string or a single-key map whose value is null, or {} when buffered
  // only. A data-carrying variant must come as a map, and any map without exactly one key is
  // refused.
  const Case cases[] = {
      {R"("green")", true, "green"},
      {R"({"green":null})", true, "green"},
      {R"({"green":{}})", true, "green"},
      {R"({"green":{}})", false, "invalid type: map, expected unit"},
      {R"({"green":1})", true, "invalid type: integer `1`, expected unit"},
      {R"({"blue":["x"]})", true, "blue:x"},
      {R"({"blue":["x"]})", false, "blue:x"},
      {R"("blue")", true, "invalid type: unit variant, expected newtype variant"},
      {R"("Green")", true, "unknown variant `Green`, expected one of `red`, `green`, `blue`"},
      {R"({})", true, "invalid value: map, expected map with a single key"},
      {R"({"red":null,"green":null})", true, "invalid value: map, expected map with a single key"},
      {R"(5)", true, "invalid type: integer `5`, expected string or map"},
      {R"(null)", true, "invalid type: null, expected string or map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read(c.text, c.buffered), c.expected);
  }
  constexpr std::string_view none[] = {"x"};
  // A zero-length span of names gives the "there are no variants" form.
  EXPECT_EQ(unknown_variant("y", std::span<const std::string_view>(none, 0)),
            "unknown variant `y`, there are no variants");
  EXPECT_EQ(unknown_variant("y", none), "unknown variant `y`, expected `x`");
  // The document's text, the one part of a message quoted as it is, cannot start a line.
  EXPECT_EQ(unknown_variant("y\r\n2026-01-01 [INFO] -> x\x1b[2J\xff", none),
            "unknown variant `y\\r\\n2026-01-01 [INFO] -> x\\x1b[2J\\xff`, expected `x`");
}

TEST(JsonRulesTest, OptionalDurationInSeconds) {
  const auto read = [](std::string_view text) -> std::string {
    const Document doc = Document::parse(text);
    auto r = deserialize_optional_duration_secs(Val{&doc, 0}, Ctx{true, kNoPos});
    if (!r) return r.error().message;
    return *r ? std::to_string((*r)->count()) : "none";
  };
  // Zero reads as no duration, and any other u64 is a count of seconds; null and negative numbers
  // are refused.
  EXPECT_EQ(read("0"), "none");
  EXPECT_EQ(read("90"), "90");
  EXPECT_EQ(read("null"), "invalid type: null, expected u64");
  EXPECT_EQ(read("-1"), "invalid value: integer `-1`, expected u64");
}

TEST(JsonRulesTest, PlaceCountsLinesAndBytes) {
  EXPECT_EQ(error_of<Outer>("{\n  \"text\": 5\n}"),
            "invalid type: integer `5`, expected a string at line 2 column 11");
  EXPECT_EQ(error_of<Outer>("{\n  \"text\": \"\xC3\xA9\", \"flag\": 1}"),
            "invalid type: integer `1`, expected a boolean at line 2 column 25");
}

// The pretty style indents by two spaces and separates keys with ": ". An empty map is written as
// {}, the absent inner as null, and the default time as the epoch.
TEST(JsonRulesTest, PrettyForm) {
  Outer o;
  o.text = "t";
  o.items = {Inner{"a", 1, 2}};
  o.tags = {};
  EXPECT_EQ(to_json(o, Writer::Style::Pretty),
            "{\n"
            "  \"text\": \"t\",\n"
            "  \"flag\": false,\n"
            "  \"big\": 0,\n"
            "  \"items\": [\n"
            "    {\n"
            "      \"name\": \"a\",\n"
            "      \"code\": 1,\n"
            "      \"count\": 2\n"
            "    }\n"
            "  ],\n"
            "  \"tags\": {},\n"
            "  \"inner\": null,\n"
            "  \"when\": \"1970-01-01T00:00:00Z\"\n"
            "}");
}

}  // namespace
}  // namespace quarn::json
