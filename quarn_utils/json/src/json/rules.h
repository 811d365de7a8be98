#pragma once

// The typed reading and writing rules shared by every JSON record of the model.
//
// A record is declared once, as a list of fields in declared order (that order is the array
// form's order and the order of written keys):
//
//   const json::Record<UpdateInfo> kUpdateInfo("UpdateInfo", {
//       json::field("latest_version", &UpdateInfo::latest_version),
//       json::field("device_id", &UpdateInfo::device_id),           // std::optional: optional
//       json::field("timeout", &Package::timeout).defaulted(60),     // absent: 60
//   });
//   Read<UpdateInfo> UpdateInfo::json_read(Val v, const Ctx& c) { return kUpdateInfo.read(v, c); }
//   void UpdateInfo::json_write(Writer& w) const { kUpdateInfo.write(w, *this); }
//
// A field's kind follows its C++ type (`Codec<T>`): std::string (a JSON string), bool,
// std::uint32_t / std::uint64_t / std::int32_t (whole numbers in range), std::optional<T> (null
// or absent gives none), std::vector<T> (an array), std::map<std::string, T> (an object; a
// repeated key keeps the later value), UtcTime (an RFC 3339 text), and any record type with
// `json_read` / `json_write`. A field may carry its own reader or writer instead.
//
// Reading rules: keys are exact and case-sensitive; undeclared keys are ignored with their
// whole value; a declared key twice fails ("duplicate field `k`"); a required key absent fails
// ("missing field `k`"), checked in declared order after the closing brace; a record that merges
// no other record may also be a JSON array of its values in declared order. Tagged records (a
// tag key naming the variant) and merged records (another record's keys in the same object)
// buffer the keys they hand on; see json/reader.h for what that changes.

#include <algorithm>
#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/date_time.h"
#include "json/reader.h"
#include "json/writer.h"

namespace quarn::utils::json {

// ---------------------------------------------------------------------------------------------
// Value kinds

template <class T>
concept JsonRecord = requires(Val v, const Ctx& c, const T& t, Writer& w) {
  { T::json_read(v, c) } -> std::same_as<Read<T>>;
  t.json_write(w);
};

// A record whose keys can be merged into another record's object.
template <class T>
concept JsonMergeable = requires(std::span<const Member> m, const Document& d, const Ctx& c,
                                 const T& t, Writer& w) {
  { T::json_read_members(m, d, c) } -> std::same_as<Read<T>>;
  t.json_write_members(w);
};

template <class T>
struct Codec;

template <>
struct Codec<std::string> {
  static Read<std::string> read(Val v, const Ctx& c) { return read_string(v, c); }
  static void write(Writer& w, const std::string& s) { w.string(s); }
};
template <>
struct Codec<bool> {
  static Read<bool> read(Val v, const Ctx& c) { return read_bool(v, c); }
  static void write(Writer& w, bool b) { w.boolean(b); }
};
template <>
struct Codec<std::uint32_t> {
  static Read<std::uint32_t> read(Val v, const Ctx& c) { return read_u32(v, c); }
  static void write(Writer& w, std::uint32_t x) { w.number(x); }
};
template <>
struct Codec<std::uint64_t> {
  static Read<std::uint64_t> read(Val v, const Ctx& c) { return read_u64(v, c); }
  static void write(Writer& w, std::uint64_t x) { w.number(x); }
};
template <>
struct Codec<std::int32_t> {
  static Read<std::int32_t> read(Val v, const Ctx& c) { return read_i32(v, c); }
  static void write(Writer& w, std::int32_t x) { w.number(x); }
};

// Reads an RFC 3339 date-time with offset (relaxed) into UTC.
Read<UtcTime> read_rfc3339(Val v, const Ctx& c);
// Reads a date-time without offset (taken as UTC).
Read<UtcTime> read_naive_date_time(Val v, const Ctx& c);

// UTC date-times read as RFC 3339 and are written with the shortest exact fraction and "Z"
// (records that want another form give the field a writer of their own).
template <>
struct Codec<UtcTime> {
  static Read<UtcTime> read(Val v, const Ctx& c) { return read_rfc3339(v, c); }
  static void write(Writer& w, UtcTime t) { w.string(format_auto_z(t)); }
};

template <class T>
struct Codec<std::optional<T>> {
  static Read<std::optional<T>> read(Val v, const Ctx& c) {
    if (v.is_null()) return std::optional<T>();
    auto r = Codec<T>::read(v, c);
    if (!r) return fail(std::move(r).error());
    return std::optional<T>(std::move(*r));
  }
  static void write(Writer& w, const std::optional<T>& x) {
    if (x) {
      Codec<T>::write(w, *x);
    } else {
      w.null();
    }
  }
};

// A list whose elements are read by `elem` (f(Val, const Ctx&) -> Read<X>) and handed, in order,
// to `take` (g(X&&)) as each is read: a list kept in another form than a vector of its elements
// never holds them all at once.
template <class F, class G>
ReadStatus read_each(Val v, const Ctx& c, F&& elem, G&& take) {
  if (v.kind() != Kind::Array) return read_fail(invalid_type(describe(v), "a sequence"), c.at(v));
  if (!c.buffered) {
    if (auto s = enter_straight(v); !s) return fail(std::move(s).error());
  }
  const Ctx ic = c.inside(v);
  ElementCursor cur(v);
  std::uint32_t e = 0;
  while (cur.next(e)) {
    auto r = elem(Val{v.doc, e}, ic);
    if (!r) return fail(std::move(r).error());
    take(std::move(*r));
  }
  if (cur.incomplete()) return syntax_failure(*v.doc);
  return {};
}

// A list whose elements are read by `elem`.
template <class T, class F>
Read<std::vector<T>> read_list(Val v, const Ctx& c, F&& elem) {
  std::vector<T> out;
  if (v.kind() == Kind::Array) out.reserve(v.n().count());
  auto read =
      read_each(v, c, std::forward<F>(elem), [&out](T&& x) { out.push_back(std::move(x)); });
  if (!read) return fail(std::move(read).error());
  return out;
}

template <class T>
struct Codec<std::vector<T>> {
  static Read<std::vector<T>> read(Val v, const Ctx& c) {
    return read_list<T>(v, c, [](Val e, const Ctx& ec) { return Codec<T>::read(e, ec); });
  }
  static void write(Writer& w, const std::vector<T>& xs) {
    w.begin_array();
    for (const auto& x : xs) Codec<T>::write(w, x);
    w.end_array();
  }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static Read<std::map<std::string, T>> read(Val v, const Ctx& c) {
    if (v.kind() != Kind::Object) return read_fail(invalid_type(describe(v), "a map"), c.at(v));
    if (!c.buffered) {
      if (auto s = enter_straight(v); !s) return fail(std::move(s).error());
    }
    const Ctx ic = c.inside(v);
    std::map<std::string, T> out;
    MemberCursor cur(v);
    Member m;
    while (cur.next(m)) {
      auto r = Codec<T>::read(Val{v.doc, m.value}, ic);
      if (!r) return fail(std::move(r).error());
      out.insert_or_assign(std::string(v.doc->str(m.key)), std::move(*r));
    }
    if (cur.incomplete()) return syntax_failure(*v.doc);
    return out;
  }
  static void write(Writer& w, const std::map<std::string, T>& m) {
    w.begin_object();
    for (const auto& [k, x] : m) {
      w.key(k);
      Codec<T>::write(w, x);
    }
    w.end_object();
  }
};

template <JsonRecord T>
struct Codec<T> {
  static Read<T> read(Val v, const Ctx& c) { return T::json_read(v, c); }
  static void write(Writer& w, const T& x) { x.json_write(w); }
};

// Reads a duration in whole seconds from an unsigned 64-bit integer (null is refused); 0 gives
// none.
Read<std::optional<std::chrono::seconds>> deserialize_optional_duration_secs(Val v, const Ctx& c);

// ---------------------------------------------------------------------------------------------
// Enumerations (named variants, some of which may carry data)

struct EnumSpec {
  std::string_view name;                       // the enumeration's name
  std::span<const std::string_view> variants;  // names in declared order
  // Variants that carry data (by index); all others are unit variants.
  std::span<const bool> has_data = {};
  // In buffered content, whether a unit variant may also be {"name": {}}.
  bool empty_object_as_unit = true;
};

using EnumDataReader = std::function<ReadStatus(std::size_t variant, Val data, const Ctx& c)>;

// Reads an enumeration value: a string naming a variant, or a one-key object whose key names it
// and whose value is null (a unit variant) or the data (read by `data`). Gives the variant index.
Read<std::size_t> read_enum(Val v, const Ctx& c, const EnumSpec& spec,
                            const EnumDataReader& data = {});

// read_enum of unit variants only, giving the enumerator of `E` at the variant's position.
template <class E>
Read<E> read_enum_as(Val v, const Ctx& c, const EnumSpec& spec) {
  auto i = read_enum(v, c, spec);
  if (!i) return fail(std::move(i).error());
  return static_cast<E>(*i);
}

// Reads an untagged choice: `attempts` are tried in order on the buffered value; when none
// fits, "data did not match any variant of untagged enum <name>".
template <class T>
Read<T> read_untagged(Val v, const Ctx& c, std::string_view name,
                      std::initializer_list<std::function<Read<T>(Val, const Ctx&)>> attempts) {
  if (!c.buffered) {
    if (auto s = buffer(v); !s) return fail(std::move(s).error());
  }
  const Ctx bc = c.as_buffered();
  for (const auto& attempt : attempts) {
    auto r = attempt(v, bc);
    if (r) return r;
  }
  return read_fail("data did not match any variant of untagged enum " + std::string(name), c.blame);
}

// ---------------------------------------------------------------------------------------------
// Records

enum class Presence { Required, Optional, Defaulted };

template <class T>
struct FieldDef {
  std::string_view name;
  std::string_view alias;  // a second accepted name (empty: none)
  Presence presence = Presence::Required;
  bool merged = false;
  std::function<ReadStatus(T&, Val, const Ctx&)> read;
  std::function<void(T&)> set_default;
  std::function<void(Writer&, const T&)> write;  // the value (merged: the keys)
  std::function<ReadStatus(T&, std::span<const Member>, const Document&, const Ctx&)> read_merged;
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T, class M>
class FieldBuilder {
 public:
  FieldBuilder(std::string_view name, M T::*member) : member_(member) {
    def_.name = name;
    def_.presence = is_optional<M>::value ? Presence::Optional : Presence::Required;
    if constexpr (requires { Codec<M>::read; }) {
      def_.read = [member](T& t, Val v, const Ctx& c) -> ReadStatus {
        auto r = Codec<M>::read(v, c);
        if (!r) return fail(std::move(r).error());
        t.*member = std::move(*r);
        return {};
      };
      def_.write = [member](Writer& w, const T& t) { Codec<M>::write(w, t.*member); };
    }
  }

  // An absent key takes `value`.
  FieldBuilder& defaulted(M value) {
    def_.presence = Presence::Defaulted;
    def_.set_default = [m = member_, value = std::move(value)](T& t) { t.*m = value; };
    return *this;
  }
  // A second name for the same key; a repeat under either name is a duplicate of the first.
  FieldBuilder& alias(std::string_view name) {
    def_.alias = name;
    return *this;
  }
  // f(Val, const Ctx&) -> Read<M>
  template <class F>
  FieldBuilder& read_with(F f) {
    def_.read = [m = member_, f = std::move(f)](T& t, Val v, const Ctx& c) -> ReadStatus {
      auto r = f(v, c);
      if (!r) return fail(std::move(r).error());
      t.*m = std::move(*r);
      return {};
    };
    return *this;
  }
  // f(Writer&, const M&)
  template <class F>
  FieldBuilder& write_with(F f) {
    def_.write = [m = member_, f = std::move(f)](Writer& w, const T& t) { f(w, t.*m); };
    return *this;
  }

  operator FieldDef<T>() const { return def_; }

 private:
  M T::*member_;
  FieldDef<T> def_;
};

template <class T, class M>
FieldBuilder<T, M> field(std::string_view name, M T::*member) {
  return FieldBuilder<T, M>(name, member);
}

// The keys of another record (or tagged record) merged into this record's object, at this place
// of the key order.
template <class T, JsonMergeable M>
FieldDef<T> merged(M T::*member) {
  FieldDef<T> def;
  def.merged = true;
  def.read_merged = [member](T& t, std::span<const Member> ms, const Document& d,
                             const Ctx& c) -> ReadStatus {
    auto r = M::json_read_members(ms, d, c);
    if (!r) return fail(std::move(r).error());
    t.*member = std::move(*r);
    return {};
  };
  def.write = [member](Writer& w, const T& t) { (t.*member).json_write_members(w); };
  return def;
}

template <class T>
class Record {
 public:
  // `defaulted_whole`: every absent key takes its value in a default-constructed T.
  Record(std::string_view name, std::vector<FieldDef<T>> fields, bool defaulted_whole = false)
      : name_(name), fields_(std::move(fields)), defaulted_whole_(defaulted_whole) {
    // Keys seen are tracked in a 64-bit set.
    if (fields_.size() > 64) throw std::length_error("a JSON record has more than 64 fields");
    for (const auto& f : fields_) has_merged_ = has_merged_ || f.merged;
    expecting_ = "struct " + std::string(name_);
    length_expecting_ = struct_with_elements(name_, own_field_count());
  }

  std::string_view name() const { return name_; }

  // An object by key or (unless the record merges another) an array in declared order.
  Read<T> read(Val v, const Ctx& c) const {
    if (v.kind() == Kind::Object) {
      if (!c.buffered) {
        if (auto s = enter_straight(v); !s) return fail(std::move(s).error());
      }
      MemberCursor cur(v);
      return read_object(cur, *v.doc, c.inside(v), c.buffered ? c.blame : v.n().end, !c.buffered);
    }
    if (v.kind() == Kind::Array && !has_merged_) {
      if (!c.buffered) {
        if (auto s = enter_straight(v); !s) return fail(std::move(s).error());
      }
      return read_elements(v, 0, c);
    }
    return read_fail(invalid_type(describe(v), expecting_), c.at(v));
  }

  // The record's keys among members handed on by an outer record (buffered content).
  Read<T> read_members(std::span<const Member> members, const Document& doc, const Ctx& c) const {
    SpanCursor cur(members);
    return read_object(cur, doc, c, c.blame, false);
  }

  // The array form from element `skip` of `arr` on (read in context `c`, which is the context
  // of the array itself).
  Read<T> read_elements(Val arr, std::uint32_t skip, const Ctx& c) const {
    const Ctx ic = c.inside(arr);
    ElementCursor cur(arr, skip);
    T rec{};
    std::size_t present = 0;
    for (const auto& f : fields_) {
      std::uint32_t e = 0;
      if (cur.next(e)) {
        ++present;
        if (auto s = f.read(rec, Val{arr.doc, e}, ic); !s) return fail(std::move(s).error());
        continue;
      }
      if (cur.incomplete()) return syntax_failure(*arr.doc);
      if (defaulted_whole_) continue;
      if (f.presence == Presence::Defaulted) {
        f.set_default(rec);
        continue;
      }
      return read_fail(invalid_length(present, length_expecting_),
                       c.buffered ? c.blame : arr.n().end);
    }
    if (cur.has_next()) {
      if (!c.buffered) return read_fail("trailing characters", arr.doc->node(cur.peek()).begin + 1);
      std::size_t total = present;
      std::uint32_t e = 0;
      while (cur.next(e)) ++total;
      return read_fail(invalid_length(total, elements_in_sequence(fields_.size())), c.blame);
    }
    if (cur.incomplete()) return syntax_failure(*arr.doc);
    return rec;
  }

  // The record as one object with every key in declared order.
  void write(Writer& w, const T& rec) const {
    w.begin_object();
    write_members(w, rec);
    w.end_object();
  }
  // The keys only, into an object already open.
  void write_members(Writer& w, const T& rec) const {
    for (const auto& f : fields_) {
      if (!f.merged) w.key(f.name);
      f.write(w, rec);
    }
  }

 private:
  class SpanCursor {
   public:
    explicit SpanCursor(std::span<const Member> ms) : ms_(ms) {}
    bool next(Member& m) {
      if (i_ >= ms_.size()) return false;
      m = ms_[i_++];
      return true;
    }
    bool incomplete() const { return false; }

   private:
    std::span<const Member> ms_;
    std::size_t i_ = 0;
  };

  std::size_t own_field_count() const {
    return static_cast<std::size_t>(std::count_if(fields_.begin(), fields_.end(),
                                                  [](const FieldDef<T>& f) { return !f.merged; }));
  }

  // `hint`: the field after the one matched last (keys usually come in declared order).
  int find(std::string_view key, std::size_t hint) const {
    if (hint < fields_.size() && !fields_[hint].merged && fields_[hint].name == key) {
      return static_cast<int>(hint);
    }
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      const auto& f = fields_[i];
      if (f.merged) continue;
      if (f.name == key || (!f.alias.empty() && f.alias == key)) return static_cast<int>(i);
    }
    return -1;
  }

  // `vc`: context of the values; `end`: where a missing key is blamed; `straight`: the members
  // come straight from the text.
  template <class Cursor>
  Read<T> read_object(Cursor& cur, const Document& doc, const Ctx& vc, std::uint32_t end,
                      bool straight) const {
    T rec{};
    std::uint64_t seen = 0;
    std::vector<Member> rest;
    Member m;
    std::size_t hint = 0;
    while (cur.next(m)) {
      const int fi = find(doc.str(m.key), hint);
      if (fi >= 0) hint = static_cast<std::size_t>(fi) + 1;
      if (fi < 0) {
        if (has_merged_) {
          if (straight) {
            if (auto s = buffer(Val{&doc, m.value}); !s) return fail(std::move(s).error());
          }
          rest.push_back(m);
        } else if (straight && !doc.node(m.value).complete) {
          // A skipped value must still be valid JSON.
          return syntax_failure(doc);
        }
        continue;
      }
      const std::uint64_t bit = std::uint64_t{1} << fi;
      const auto& f = fields_[static_cast<std::size_t>(fi)];
      if (seen & bit) {
        return read_fail(duplicate_field(f.name), straight ? doc.node(m.key).end : vc.blame);
      }
      seen |= bit;
      if (auto s = f.read(rec, Val{&doc, m.value}, vc); !s) return fail(std::move(s).error());
    }
    if (cur.incomplete()) return syntax_failure(doc);
    const std::uint32_t blame = straight ? end : vc.blame;
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      const auto& f = fields_[i];
      if (f.merged || (seen & (std::uint64_t{1} << i))) continue;
      if (defaulted_whole_ || f.presence == Presence::Optional) continue;
      if (f.presence == Presence::Defaulted) {
        f.set_default(rec);
        continue;
      }
      return read_fail(missing_field(f.name), blame);
    }
    for (const auto& f : fields_) {
      if (!f.merged) continue;
      if (auto s = f.read_merged(rec, rest, doc, Ctx{true, blame}); !s)
        return fail(std::move(s).error());
    }
    return rec;
  }

  std::string_view name_;
  std::vector<FieldDef<T>> fields_;
  bool defaulted_whole_;
  bool has_merged_ = false;
  std::string expecting_;
  std::string length_expecting_;
};

// ---------------------------------------------------------------------------------------------
// Tagged records

struct TagSpec {
  std::string_view tag;                        // the tag key, such as "taskType"
  std::string_view name;                       // the tagged record's name
  std::span<const std::string_view> variants;  // variant names in declared order
};

// A tagged record's body after its tag was read.
struct TaggedBody {
  std::size_t variant = 0;
  const Document* doc = nullptr;
  bool is_array = false;
  std::vector<Member> members;  // object form: every member but the tag, in order
  Val array;                    // array form: the array; the body starts at element 1
  Ctx ctx;                      // the (buffered) context of the body

  // Reads the body as record `rec`.
  template <class T>
  Read<T> read_as(const Record<T>& rec) const {
    if (is_array) return rec.read_elements(array, 1, ctx);
    return rec.read_members(members, *doc, ctx);
  }
  // Reads the body as record `rec` and gives it as `Out` (the tagged record holding it).
  template <class Out, class T>
  Read<Out> read_into(const Record<T>& rec) const {
    auto r = read_as(rec);
    if (!r) return fail(std::move(r).error());
    return Out(std::move(*r));
  }
};

// Reads a tagged record's tag: from an object (the tag anywhere in it) or, straight from the
// text, from an array whose first element is the tag. Straight from the text the tag must be a
// string; in buffered content an unsigned integer also selects the variant at that position.
Read<TaggedBody> read_tagged(Val v, const Ctx& c, const TagSpec& spec);
// The same over members handed on by an outer record (buffered).
Read<TaggedBody> read_tagged_members(std::span<const Member> members, const Document& doc,
                                     const Ctx& c, const TagSpec& spec);
// Writes the tag key and the variant's name (the first key of a tagged record).
inline void write_tag(Writer& w, const TagSpec& spec, std::size_t variant) {
  w.key(spec.tag);
  w.string(spec.variants[variant]);
}

// One alternative of a tagged variant: the name its tag carries and the record of its body.
template <class T>
struct TagAlternative {
  std::string_view name;
  const Record<T>& record;
};
template <class T>
TagAlternative<T> alternative(std::string_view name, const Record<T>& record) {
  return {name, record};
}

// The one table of a tagged variant: an alternative for each of the variant's types, in the
// variant's order (the constructor takes exactly those), so a type added to the variant without
// its name and record does not compile.
//
//   static const TagTable<Variant> kinds("taskType", "EnumTask",
//                                         alternative("Install", install_record()), ...);
//
// It keeps views of its own names: made once, in place, and never copied.
template <class V>
class TagTable;

template <class... Ts>
class TagTable<std::variant<Ts...>> {
 public:
  using Variant = std::variant<Ts...>;

  TagTable(std::string_view tag, std::string_view name, TagAlternative<Ts>... alternatives)
      : names_{alternatives.name...},
        records_{&alternatives.record...},
        spec_{tag, name, std::span<const std::string_view>(names_)} {}
  TagTable(const TagTable&) = delete;
  TagTable& operator=(const TagTable&) = delete;

  const TagSpec& spec() const { return spec_; }

  // The tag name of the alternative `v` holds.
  std::string_view name_of(const Variant& v) const {
    return std::visit([this](const auto& alt) { return names_[index_of(alt)]; }, v);
  }

  // The tag, then the body's keys, of the alternative `v` holds, into an open object.
  void write_members(Writer& w, const Variant& v) const {
    std::visit(
        [&](const auto& alt) {
          write_tag(w, spec_, index_of(alt));
          record_of(alt).write_members(w, alt);
        },
        v);
  }

  // Reads the body of the alternative `body`'s tag named (from `read_tagged` with `spec()`),
  // given as `Out`, the type that holds the variant.
  template <class Out>
  Read<Out> read(const TaggedBody& body) const {
    return read_at<Out>(body, std::index_sequence_for<Ts...>{});
  }

 private:
  template <class T>
  static constexpr std::size_t index_of(const T&) {
    return index_in<T>(std::index_sequence_for<Ts...>{});
  }
  template <class T, std::size_t... I>
  static constexpr std::size_t index_in(std::index_sequence<I...>) {
    return ((std::is_same_v<T, Ts> ? I : 0) + ...);
  }
  template <class T>
  const Record<T>& record_of(const T&) const {
    return *std::get<const Record<T>*>(records_);
  }
  template <class Out, std::size_t... I>
  Read<Out> read_at(const TaggedBody& body, std::index_sequence<I...>) const {
    using Reader = Read<Out> (*)(const TagTable&, const TaggedBody&);
    static constexpr Reader kReaders[] = {&TagTable::read_one<Out, I>...};
    return kReaders[body.variant](*this, body);
  }
  template <class Out, std::size_t I>
  static Read<Out> read_one(const TagTable& table, const TaggedBody& body) {
    return body.read_into<Out>(*std::get<I>(table.records_));
  }

  std::array<std::string_view, sizeof...(Ts)> names_;
  std::tuple<const Record<Ts>*...> records_;
  TagSpec spec_;
};

// ---------------------------------------------------------------------------------------------
// Whole texts

// Reads a whole JSON text as T (straight from the text).
template <class T>
Result<T> from_json(std::string_view text) {
  return read_text(text, [](Val v, const Ctx& c) { return Codec<T>::read(v, c); });
}

// Writes T as compact (default) or pretty JSON.
template <class T>
std::string to_json(const T& x, Writer::Style style = Writer::Style::Compact) {
  std::string out;
  Writer w(out, style);
  Codec<T>::write(w, x);
  return out;
}

}  // namespace quarn::utils::json
