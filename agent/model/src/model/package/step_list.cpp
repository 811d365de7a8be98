/*
 * Stores each step as a compact byte record in one buffer that copies of a list share. A record is
 * a varint mask of the values that differ from the default step, followed by those values in the
 * fixed Value order. pack writes a record, unpack rebuilds a whole PackageStep from one, and id
 * and parent_id read only the leading values. Appending goes through own(), which copies the
 * buffer first when another list shares it, so a shared buffer is never modified. Records are
 * found by their start offsets; one ends where the next starts, or at the buffer's end.
 */
#include "model/package/step_list.h"

#include <limits>
#include <stdexcept>
#include <utility>

#include "json/rules.h"

namespace quarn::install {

namespace {

namespace json = utils::json;

// The values of a step in packed order: the id and parent id first (the steps tree reads them
// alone), then the values most steps set, so that a usual mask takes one byte. A value is packed
// only when it differs from the default step's; bit N of the mask says value N is there.
enum Value : std::uint32_t {
  // This order is the byte order of a record: pack, unpack, id and parent_id all walk the values
  // in this sequence, so inserting or moving an entry changes the meaning of every existing
  // record.
  kId,
  kParentId,
  kTitle,
  kCommand,
  kStepType,
  kSuccessCodes,
  kArgs,
  kFileName,
  kAssetUrl,
  kAssetHash,
  kErrorMode,
  kRunAsMode,
  kConditions,
  kStopOnConditionFailure,
  kAdditionalFiles,
  kEmbeddedFileName,
  kEmbeddedFile,
};

// Little-endian base-128: seven bits per byte, high bit set while more bytes follow. 300 gives
// 0xAC 0x02, and any value below 128 takes one byte.
void put_varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Length first, then the raw bytes, so a text may hold any byte, zeros included.
void put_text(std::string& out, std::string_view text) {
  put_varint(out, text.size());
  out.append(text);
}

// Reads what `put_*` wrote. The bytes were written by this file, so they are trusted.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : p_(bytes.data()) {}

  // Inverse of put_varint: gathers seven bits per byte, lowest first, until a byte without the
  // high bit.
  std::uint64_t varint() {
    std::uint64_t v = 0;
    for (int shift = 0;; shift += 7) {
      const auto b = static_cast<unsigned char>(*p_++);
      v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
      if ((b & 0x80) == 0) return v;
    }
  }
  // The view points into the buffer; callers copy it into a std::string when it must outlive the
  // bytes.
  std::string_view text() {
    const auto n = static_cast<std::size_t>(varint());
    const std::string_view t(p_, n);
    p_ += n;
    return t;
  }
  unsigned char byte() { return static_cast<unsigned char>(*p_++); }

 private:
  const char* p_;
};

// Each test mirrors default_step(): empty texts and lists, Ps1, StopAsError, LocalSystem and
// absent optionals leave their bit clear. An optional holding an empty string still sets its bit,
// so present-but-empty and absent stay distinct. A step with an id, title, command and a non-Ps1
// type sets bits 0, 2, 3 and 4, giving mask 0x1D in one byte.
std::uint32_t mask_of(const PackageStep& s) {
  std::uint32_t mask = 0;
  const auto set = [&mask](Value v, bool present) {
    if (present) mask |= 1u << v;
  };
  set(kId, !s.id.empty());
  set(kParentId, s.parent_id.has_value());
  set(kTitle, !s.title.empty());
  set(kCommand, !s.command.empty());
  set(kStepType, s.step_type.kind() != StepType::Kind::Ps1);
  set(kSuccessCodes, !s.success_codes.empty());
  set(kArgs, !s.args.empty());
  set(kFileName, !s.file_name.empty());
  set(kAssetUrl, !s.asset_url.empty());
  set(kAssetHash, !s.asset_hash.empty());
  set(kErrorMode, s.error_mode != ErrorMode::StopAsError);
  set(kRunAsMode, s.run_as_mode != RunAsMode::LocalSystem);
  set(kConditions, s.conditions.has_value());
  set(kStopOnConditionFailure, s.stop_on_condition_failure.has_value());
  set(kAdditionalFiles, !s.additional_files.empty());
  set(kEmbeddedFileName, s.embedded_file_name.has_value());
  set(kEmbeddedFile, s.embedded_file.has_value());
  return mask;
}

void pack(std::string& out, const PackageStep& s) {
  const std::uint32_t mask = mask_of(s);
  put_varint(out, mask);
  const auto has = [mask](Value v) { return (mask & (1u << v)) != 0; };
  if (has(kId)) put_text(out, s.id);
  if (has(kParentId)) put_text(out, *s.parent_id);
  if (has(kTitle)) put_text(out, s.title);
  if (has(kCommand)) put_text(out, s.command);
  if (has(kStepType)) {
    const StepType::Kind kind = s.step_type.kind();
    // The kind's enum index is written. Only Unknown also carries its text, since a known kind's
    // text follows from its index.
    put_varint(out, static_cast<std::uint32_t>(kind));
    if (kind == StepType::Kind::Unknown) put_text(out, s.step_type.json_text());
  }
  if (has(kSuccessCodes)) {
    put_varint(out, s.success_codes.size());
    for (const std::int32_t code : s.success_codes) {
      // Zigzag, so that small negative codes stay short.
      const auto wide = static_cast<std::int64_t>(code);
      // -1 becomes 1, 1 becomes 2 and -2 becomes 3; INT32_MIN becomes 4294967295, which takes five
      // bytes.
      put_varint(out,
                 (static_cast<std::uint64_t>(wide) << 1) ^ static_cast<std::uint64_t>(wide >> 63));
    }
  }
  if (has(kArgs)) put_text(out, s.args);
  if (has(kFileName)) put_text(out, s.file_name);
  if (has(kAssetUrl)) put_text(out, s.asset_url);
  if (has(kAssetHash)) put_text(out, s.asset_hash);
  // ErrorMode and RunAsMode have few values, so one raw byte holds each.
  if (has(kErrorMode)) out.push_back(static_cast<char>(s.error_mode));
  if (has(kRunAsMode)) out.push_back(static_cast<char>(s.run_as_mode));
  // The test count, then each test's script and id, then conj.
  if (has(kConditions)) {
    put_varint(out, s.conditions->conditions.size());
    for (const auto& test : s.conditions->conditions) {
      put_text(out, test.test);
      put_text(out, test.id);
    }
    put_text(out, s.conditions->conj);
  }
  if (has(kStopOnConditionFailure)) out.push_back(*s.stop_on_condition_failure ? 1 : 0);
  if (has(kAdditionalFiles)) {
    put_varint(out, s.additional_files.size());
    for (const auto& file : s.additional_files) {
      put_text(out, file.file_name);
      put_text(out, file.asset_url);
      put_text(out, file.asset_hash);
    }
  }
  if (has(kEmbeddedFileName)) put_text(out, *s.embedded_file_name);
  if (has(kEmbeddedFile)) put_text(out, *s.embedded_file);
}

// Reads the values in exactly pack's order. Any value whose bit is clear keeps the default step's
// value, which is the value mask_of left out.
PackageStep unpack(std::string_view bytes) {
  Reader r(bytes);
  PackageStep s = PackageStep::default_step();
  const auto mask = static_cast<std::uint32_t>(r.varint());
  const auto has = [mask](Value v) { return (mask & (1u << v)) != 0; };
  if (has(kId)) s.id = r.text();
  if (has(kParentId)) s.parent_id = std::string(r.text());
  if (has(kTitle)) s.title = r.text();
  if (has(kCommand)) s.command = r.text();
  if (has(kStepType)) {
    const auto kind = static_cast<StepType::Kind>(r.varint());
    // Unknown is followed by its text; any other index is a known kind.
    s.step_type =
        kind == StepType::Kind::Unknown ? StepType::unknown(std::string(r.text())) : StepType(kind);
  }
  if (has(kSuccessCodes)) {
    const auto n = static_cast<std::size_t>(r.varint());
    s.success_codes.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t z = r.varint();
      // Undoes the zigzag: z = 1 gives 0 ^ -1 = -1, and z = 4 gives 2.
      s.success_codes.push_back(static_cast<std::int32_t>(static_cast<std::int64_t>(z >> 1) ^
                                                          -static_cast<std::int64_t>(z & 1)));
    }
  }
  if (has(kArgs)) s.args = r.text();
  if (has(kFileName)) s.file_name = r.text();
  if (has(kAssetUrl)) s.asset_url = r.text();
  if (has(kAssetHash)) s.asset_hash = r.text();
  if (has(kErrorMode)) s.error_mode = static_cast<ErrorMode>(r.byte());
  if (has(kRunAsMode)) s.run_as_mode = static_cast<RunAsMode>(r.byte());
  if (has(kConditions)) {
    PackageCondition condition;
    const auto n = static_cast<std::size_t>(r.varint());
    condition.conditions.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      PackageConditionTest test;
      test.test = r.text();
      test.id = r.text();
      condition.conditions.push_back(std::move(test));
    }
    condition.conj = r.text();
    s.conditions = std::move(condition);
  }
  // Any non-zero byte reads as true; pack writes only 0 or 1.
  if (has(kStopOnConditionFailure)) s.stop_on_condition_failure = r.byte() != 0;
  if (has(kAdditionalFiles)) {
    const auto n = static_cast<std::size_t>(r.varint());
    s.additional_files.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      AdditionalFile file;
      file.file_name = r.text();
      file.asset_url = r.text();
      file.asset_hash = r.text();
      s.additional_files.push_back(std::move(file));
    }
  }
  if (has(kEmbeddedFileName)) s.embedded_file_name = std::string(r.text());
  if (has(kEmbeddedFile)) s.embedded_file = std::string(r.text());
  return s;
}

}  // namespace

// Each step is packed in turn into the single buffer.
StepList::StepList(std::initializer_list<PackageStep> steps) {
  for (const auto& s : steps) push_back(s);
}

StepList::StepList(const std::vector<PackageStep>& steps) {
  for (const auto& s : steps) push_back(s);
}

// A record ends where the next one starts, or at the buffer's end for the last. With starts {0,
// 12, 30} and 45 bytes, step 1 is bytes 12 to 30.
const PackageStep StepList::operator[](std::size_t i) const {
  const Packed& p = *packed_;
  const std::size_t from = p.starts[i];
  const std::size_t to = i + 1 < p.starts.size() ? p.starts[i + 1] : p.bytes.size();
  return unpack(std::string_view(p.bytes).substr(from, to - from));
}

std::string_view StepList::id(std::size_t i) const {
  // The view runs to the buffer's end, but only the mask and the first text are read from it; a
  // step without an id gives an empty view.
  Reader r(std::string_view(packed_->bytes).substr(packed_->starts[i]));
  const auto mask = static_cast<std::uint32_t>(r.varint());
  if ((mask & (1u << kId)) == 0) return {};
  return r.text();
}

std::optional<std::string_view> StepList::parent_id(std::size_t i) const {
  Reader r(std::string_view(packed_->bytes).substr(packed_->starts[i]));
  const auto mask = static_cast<std::uint32_t>(r.varint());
  // The id, when present, comes before the parent id and must be stepped over.
  if ((mask & (1u << kId)) != 0) r.text();  // past the id
  if ((mask & (1u << kParentId)) == 0) return std::nullopt;
  return r.text();
}

// Copy-on-write: makes a new buffer when there is none and a deep copy when another list shares
// it. Afterwards use_count is 1, so changes are seen by this list alone. The const_cast on the
// result is well defined because every Packed is created non-const by make_shared.
StepList::Packed& StepList::own() {
  if (!packed_) {
    packed_ = std::make_shared<Packed>();
  } else if (packed_.use_count() > 1) {
    packed_ = std::make_shared<Packed>(*packed_);
  }
  // Only this list holds it now.
  return const_cast<Packed&>(*packed_);
}

void StepList::push_back(const PackageStep& step) {
  Packed& p = own();
  // Checked before the start is recorded, because starts holds 32-bit offsets and a larger size
  // would be truncated.
  if (p.bytes.size() > std::numeric_limits<std::uint32_t>::max()) {
    throw std::length_error("package steps beyond 4 GiB");
  }
  // The start is taken before packing, so it points at the new record's mask.
  p.starts.push_back(static_cast<std::uint32_t>(p.bytes.size()));
  pack(p.bytes, step);
}

std::vector<PackageStep> StepList::to_vector() const {
  std::vector<PackageStep> out;
  out.reserve(size());
  // Every step is unpacked once, in order.
  for (std::size_t i = 0; i < size(); ++i) out.push_back((*this)[i]);
  return out;
}

json::Read<StepList> StepList::json_read(json::Val v, const json::Ctx& c) {
  StepList out;
  // Reserving only for non-empty arrays leaves an empty input with no buffer, so it matches a
  // default StepList.
  if (v.kind() == json::Kind::Array && v.n().count() > 0) out.own().starts.reserve(v.n().count());
  // Each element is read as a PackageStep and packed at once, so unpacked steps never pile up.
  auto read = json::read_each(
      v, c, [](json::Val e, const json::Ctx& ec) { return PackageStep::json_read(e, ec); },
      [&out](PackageStep&& step) { out.push_back(step); });
  // If an element fails, the partial list is dropped and only the error is returned.
  if (!read) return fail(std::move(read).error());
  // Read once and kept long: no room left over.
  if (out.packed_) out.own().bytes.shrink_to_fit();
  return out;
}

void StepList::json_write(json::Writer& w) const {
  w.begin_array();
  for (std::size_t i = 0; i < size(); ++i) (*this)[i].json_write(w);
  w.end_array();
}

// Counts capacities, not sizes, so the spare room held by the string and the vector is included; a
// list with no buffer counts 0.
std::size_t StepList::held_bytes() const {
  if (!packed_) return 0;
  return packed_->bytes.capacity() + packed_->starts.capacity() * sizeof(std::uint32_t);
}

bool operator==(const StepList& a, const StepList& b) {
  if (a.size() != b.size()) return false;
  // Empty lists may have no buffer, so they are settled before any dereference.
  if (a.empty()) return true;
  // Comparing bytes is enough because mask_of and pack give one record per step value, so equal
  // bytes and equal starts mean equal steps in the same order.
  return a.packed_->bytes == b.packed_->bytes && a.packed_->starts == b.packed_->starts;
}

}  // namespace quarn::install
