/*
 * Reads enum values, dates and durations of typed records from a parsed JSON document, blaming
 * each fault where the reader's Ctx says. An enum value is either a bare variant name or a
 * one-member object whose key names the variant. An internally tagged record carries its variant
 * in a tag member, or as the first element of an array. read_tagged and read_tagged_members find
 * that tag and return the other members, or the array, as a TaggedBody with a buffered context, so
 * the variant's body is read later and its faults are blamed at one fixed place.
 */
#include "json/rules.h"

#include <fmt/format.h>

namespace quarn::utils::json {

namespace {

// Linear search for the first position whose name equals `name`, so with repeated names the
// earlier one wins. With names {"a","b"}, "b" gives 1 and "c" gives nullopt.
std::optional<std::size_t> lookup(std::span<const std::string_view> names, std::string_view name) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return std::nullopt;
}

// A tag value names the variant; in buffered content an unsigned integer may give its position.
Read<std::size_t> read_tag_value(Val tv, const Ctx& c, const TagSpec& spec) {
  if (tv.kind() == Kind::String) {
    if (auto i = lookup(spec.variants, tv.str())) return *i;
    return read_fail(unknown_variant(tv.str(), spec.variants), c.at(tv));
  }
  // A position counts only in buffered content and only as an unsigned integer. With 3 variants, 2
  // gives variant 2, while 3 fails as an invalid value blamed at c.blame. A negative integer, or
  // any integer read straight, reaches the invalid-type error below.
  if (c.buffered && tv.kind() == Kind::UInt) {
    if (tv.n().num.u < spec.variants.size()) return static_cast<std::size_t>(tv.n().num.u);
    return read_fail(
        invalid_value(describe(tv), fmt::format("variant index 0 <= i < {}", spec.variants.size())),
        c.blame);
  }
  return read_fail(invalid_type(describe(tv), "variant identifier"), c.at(tv));
}

}  // namespace

Read<UtcTime> read_rfc3339(Val v, const Ctx& c) {
  if (v.kind() != Kind::String) {
    return read_fail(invalid_type(describe(v), "an RFC 3339 formatted date and time string"),
                     c.at(v));
  }
  auto t = parse_rfc3339(v.str());
  // The parser's own error text becomes the message, blamed where the string value is.
  if (!t) return read_fail(std::move(t).error(), c.at(v));
  return *t;
}

Read<UtcTime> read_naive_date_time(Val v, const Ctx& c) {
  if (v.kind() != Kind::String) {
    return read_fail(invalid_type(describe(v), "a formatted date and time string"), c.at(v));
  }
  auto t = parse_naive(v.str());
  if (!t) return read_fail(std::move(t).error(), c.at(v));
  return *t;
}

Read<std::optional<std::chrono::seconds>> deserialize_optional_duration_secs(Val v, const Ctx& c) {
  auto n = read_u64(v, c);
  if (!n) return fail(std::move(n).error());
  // Zero means no duration. Larger values are capped at the maximum count of std::chrono::seconds,
  // so the cast to its signed count stays in range.
  if (*n == 0) return std::optional<std::chrono::seconds>();
  return std::optional<std::chrono::seconds>(
      std::chrono::seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(
          *n, static_cast<std::uint64_t>(std::chrono::seconds::max().count())))));
}

Read<std::size_t> read_enum(Val v, const Ctx& c, const EnumSpec& spec, const EnumDataReader& data) {
  const auto has_data = [&](std::size_t i) { return i < spec.has_data.size() && spec.has_data[i]; };
  if (v.kind() == Kind::String) {
    const auto i = lookup(spec.variants, v.str());
    if (!i) return read_fail(unknown_variant(v.str(), spec.variants), c.at(v));
    // A variant that carries data cannot be written as a bare name.
    if (has_data(*i)) return read_fail(invalid_type("unit variant", "newtype variant"), c.at(v));
    return *i;
  }

  if (!c.buffered) {
    // Straight from the text only a string or an object can hold a variant.
    if (v.kind() != Kind::Object) return read_fail("expected value", v.n().begin + 1);
    if (auto s = enter_straight(v); !s) return fail(std::move(s).error());
    MemberCursor cur(v);
    Member m;
    // With no first member, an object cut short reports the document's syntax error, and a
    // complete `{}` fails at its end.
    if (!cur.next(m)) {
      if (cur.incomplete()) return syntax_failure(*v.doc);
      return read_fail("expected value", v.n().end);
    }
    const std::string_view key = v.doc->str(m.key);
    const auto i = lookup(spec.variants, key);
    if (!i) return read_fail(unknown_variant(key, spec.variants), v.doc->node(m.key).end);
    const Val d{v.doc, m.value};
    const Ctx ic = c.inside(v);
    // The data is read in the context inside this object, so buffered content within it is blamed
    // at the object's end. A unit variant needs a null value.
    if (has_data(*i)) {
      if (auto s = data(*i, d, ic); !s) return fail(std::move(s).error());
    } else if (!d.is_null()) {
      return read_fail(invalid_type(describe(d), "unit"), ic.at(d));
    }
    Member extra;
    // A second member is refused before the cut-short check, so the fault met first in reading
    // order wins.
    if (cur.next(extra)) return read_fail("expected value", v.doc->node(extra.key).begin);
    if (cur.incomplete()) return syntax_failure(*v.doc);
    return *i;
  }

  if (v.kind() != Kind::Object) {
    return read_fail(invalid_type(describe(v), "string or map"), c.blame);
  }
  // Here the shape is judged by the member count kept while parsing. A count of 1 with no member
  // to iterate means the object was cut short after its key.
  if (v.n().count() != 1) return read_fail(invalid_value("map", "map with a single key"), c.blame);
  MemberCursor cur(v);
  Member m;
  if (!cur.next(m)) return syntax_failure(*v.doc);
  const std::string_view key = v.doc->str(m.key);
  const auto i = lookup(spec.variants, key);
  if (!i) return read_fail(unknown_variant(key, spec.variants), c.blame);
  const Val d{v.doc, m.value};
  if (has_data(*i)) {
    if (auto s = data(*i, d, c); !s) return fail(std::move(s).error());
    return *i;
  }
  // A unit variant accepts null, and also `{}` when the spec allows it.
  const bool empty_object = d.kind() == Kind::Object && d.n().count() == 0;
  if (d.is_null() || (empty_object && spec.empty_object_as_unit)) return *i;
  return read_fail(invalid_type(describe(d), "unit"), c.blame);
}

Read<TaggedBody> read_tagged_members(std::span<const Member> members, const Document& doc,
                                     const Ctx& c, const TagSpec& spec) {
  TaggedBody body;
  body.doc = &doc;
  body.ctx = c;
  bool seen = false;
  // Other members keep their order; every fault here is blamed at the single buffered place.
  for (const Member& m : members) {
    if (doc.str(m.key) != spec.tag) {
      body.members.push_back(m);
      continue;
    }
    if (seen) return read_fail(duplicate_field(spec.tag), c.blame);
    seen = true;
    auto i = read_tag_value(Val{&doc, m.value}, c, spec);
    if (!i) return fail(std::move(i).error());
    body.variant = *i;
  }
  if (!seen) return read_fail(missing_field(spec.tag), c.blame);
  return body;
}

Read<TaggedBody> read_tagged(Val v, const Ctx& c, const TagSpec& spec) {
  const Document& doc = *v.doc;
  if (v.kind() == Kind::Object) {
    if (c.buffered) {
      std::vector<Member> ms;
      MemberCursor cur(v);
      Member m;
      while (cur.next(m)) ms.push_back(m);
      return read_tagged_members(ms, doc, c, spec);
    }
    if (auto s = enter_straight(v); !s) return fail(std::move(s).error());
    TaggedBody body;
    body.doc = &doc;
    body.members.reserve(v.n().count());
    bool seen = false;
    MemberCursor cur(v);
    Member m;
    const Ctx ic = c.inside(v);
    while (cur.next(m)) {
      if (doc.str(m.key) != spec.tag) {
        // Each non-tag value is checked whole as it is passed, so a too-deep or cut-short value is
        // refused in document order, before a later duplicate or missing tag.
        if (auto s = buffer(Val{&doc, m.value}); !s) return fail(std::move(s).error());
        body.members.push_back(m);
        continue;
      }
      // A repeated tag is blamed at the end of its second key.
      if (seen) return read_fail(duplicate_field(spec.tag), doc.node(m.key).end);
      seen = true;
      auto i = read_tag_value(Val{&doc, m.value}, ic, spec);
      if (!i) return fail(std::move(i).error());
      body.variant = *i;
    }
    // Being cut short is reported only after every member read so far has passed, and before a
    // missing tag.
    if (cur.incomplete()) return syntax_failure(doc);
    if (!seen) return read_fail(missing_field(spec.tag), v.n().end);
    // The body's faults are found after the tagged object was read: they are blamed where the
    // enclosing container ends, or nowhere when the tagged record is the whole document.
    body.ctx = c.as_buffered();
    return body;
  }
  if (v.kind() == Kind::Array) {
    if (!c.buffered) {
      if (auto s = enter_straight(v); !s) return fail(std::move(s).error());
    }
    const Ctx ic = c.inside(v);
    ElementCursor cur(v);
    std::uint32_t e = 0;
    // An empty array lacks the tag: it is blamed at its end when read straight, or at c.blame when
    // buffered.
    if (!cur.next(e)) {
      if (cur.incomplete()) return syntax_failure(doc);
      return read_fail(missing_field(spec.tag), c.buffered ? c.blame : v.n().end);
    }
    TaggedBody body;
    body.doc = &doc;
    body.is_array = true;
    body.array = v;
    auto i = read_tag_value(Val{&doc, e}, ic, spec);
    if (!i) return fail(std::move(i).error());
    body.variant = *i;
    // Only content read straight has its remaining elements buffered here.
    if (!c.buffered) {
      while (cur.next(e)) {
        if (auto s = buffer(Val{&doc, e}); !s) return fail(std::move(s).error());
      }
      if (cur.incomplete()) return syntax_failure(doc);
    }
    body.ctx = c.as_buffered();
    return body;
  }
  // Any other kind is refused, naming the spec's record name.
  return read_fail(invalid_type(describe(v), "internally tagged enum " + std::string(spec.name)),
                   c.at(v));
}

}  // namespace quarn::utils::json
