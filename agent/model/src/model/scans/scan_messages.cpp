/*
 * Maps scan requests, scan schedules, smart-scan definitions and their parts to and from JSON, and
 * writes scan results. Each record type has a function-local static json::Record, built on first
 * use, that lists its keys with their defaults and codecs; the public json_read, json_write and
 * deserialize methods only forward to it. Value lists go through EnumSpec tables whose positions
 * are the enumerator values, and a schedule is checked by parse_cron_pattern when read and written
 * back as its normalised pattern text. ScanResult is written by hand instead, with its keys in a
 * fixed order.
 */
#include "model/scans/scan_messages.h"

#include "core/overloaded.h"
#include "json/rules.h"
#include "model/text/format_utils.h"

namespace quarn::scans {

namespace {

namespace json = utils::json;

// ---- scans ----

const json::Record<Scan>& scan_record() {
  // A missing "typeId" reads as the empty text; the command is merged, its keys read from and
  // written into this same object beside the scan's own.
  static const json::Record<Scan> r(
      "Scan", {
                  json::field("typeId", &Scan::type_id).defaulted(std::string()),
                  json::field("deviceId", &Scan::device_id),
                  json::field("timeoutSeconds", &Scan::timeout_seconds),
                  json::field("runInSec", &Scan::run_in_sec),
                  json::merged(&Scan::command),
              });
  return r;
}

const json::Record<ScanSchedule>& schedule_record() {
  // Merging the scan puts its keys, and through it the command's, at the same level as
  // "intervalSeconds".
  static const json::Record<ScanSchedule> r(
      "ScanSchedule", {
                          json::field("intervalSeconds", &ScanSchedule::interval_seconds),
                          json::merged(&ScanSchedule::scan),
                      });
  return r;
}

// ---- smart-scan value lists ----

constexpr std::string_view kSmartScansTypeNames[] = {"scans"};
// In each of these lists the position is the enumerator's value: EnumCodec and name_of index them
// directly, so reordering a list or its enum changes what every value reads and writes as.
constexpr std::string_view kScanTypeNames[] = {"standard", "custom"};
constexpr std::string_view kOutputSchemaTypeNames[] = {"none", "object", "list"};
constexpr std::string_view kOutputPropertyTypeNames[] = {"string", "number", "boolean",
                                                         "date",   "array",  "object"};
constexpr std::string_view kThresholdTypeNames[] = {"fixed", "percentage", "any"};
constexpr std::string_view kKnownNames[] = {"disk",      "memory",   "registry",
                                            "processes", "services", "vulnerabilities"};

const json::EnumSpec kSmartScansTypeSpec{"SmartScansType", kSmartScansTypeNames};
const json::EnumSpec kScanTypeSpec{"ScanType", kScanTypeNames};
const json::EnumSpec kOutputSchemaTypeSpec{"OutputSchemaType", kOutputSchemaTypeNames};
const json::EnumSpec kOutputPropertyTypeSpec{"OutputPropertyType", kOutputPropertyTypeNames};
const json::EnumSpec kThresholdTypeSpec{"ThresholdType", kThresholdTypeNames};
const json::EnumSpec kKnownNameSpec{"Name", kKnownNames};

// Reader and writer of one value list, for a field's read_with / write_with.
template <class E>
struct EnumCodec {
  const json::EnumSpec& spec;

  // Reading matches the text against the spec's names and converts the matching position to E.
  json::Read<E> operator()(json::Val v, const json::Ctx& c) const {
    return json::read_enum_as<E>(v, c, spec);
  }
  void operator()(json::Writer& w, E e) const {
    // Writing is the reverse lookup: the ScanType at position 1 writes "custom".
    w.string(spec.variants[static_cast<std::size_t>(e)]);
  }
};

const EnumCodec<SmartScansType> kSmartScansTypeCodec{kSmartScansTypeSpec};
const EnumCodec<ScanType> kScanTypeCodec{kScanTypeSpec};
const EnumCodec<OutputSchemaType> kOutputSchemaTypeCodec{kOutputSchemaTypeSpec};
const EnumCodec<OutputPropertyType> kOutputPropertyTypeCodec{kOutputPropertyTypeSpec};
const EnumCodec<ThresholdType> kThresholdTypeCodec{kThresholdTypeSpec};

// ---- smart-scan records ----

json::Read<CronSchedule> read_schedule(json::Val v, const json::Ctx& c) {
  // Anything but a string, a number for instance, fails with a type error placed at that value.
  if (v.kind() != json::Kind::String) {
    return json::read_fail(json::invalid_type(json::describe(v), "a valid cron pattern"), c.at(v));
  }
  auto s = parse_cron_pattern(v.str());
  // A bad pattern keeps parse_cron_pattern's own message at the value's place: "61 * * * *" gives
  // invalid cron pattern: minutes field `61`: value 61 is out of range 0-59.
  if (!s) return json::read_fail(s.error().message(), c.at(v));
  return std::move(*s);
}

// Absent: none; null: refused (as any value that is not a whole number); 0: none.
json::FieldDef<SmartScanDefinition> timeout_field() {
  json::FieldDef<SmartScanDefinition> f;
  f.name = "timeout_seconds";
  f.presence = json::Presence::Defaulted;
  // Reading goes through the duration reader; when the key is absent, set_default clears the
  // timeout instead.
  f.read = [](SmartScanDefinition& d, json::Val v, const json::Ctx& c) -> json::ReadStatus {
    auto r = json::deserialize_optional_duration_secs(v, c);
    if (!r) return fail(std::move(r).error());
    d.timeout_seconds = *r;
    return {};
  };
  f.set_default = [](SmartScanDefinition& d) { d.timeout_seconds.reset(); };
  // No limit is written as 0, which reads back as no limit (null would not read).
  f.write = [](json::Writer& w, const SmartScanDefinition& d) {
    // For example a 90-second timeout writes 90 and no timeout writes 0.
    w.number(static_cast<std::uint64_t>(d.timeout_seconds ? d.timeout_seconds->count() : 0));
  };
  return f;
}

const json::Record<Threshold>& threshold_record() {
  static const json::Record<Threshold> r("Threshold", {
                                                          json::field("type", &Threshold::type)
                                                              .read_with(kThresholdTypeCodec)
                                                              .write_with(kThresholdTypeCodec),
                                                          json::field("value", &Threshold::value),
                                                      });
  return r;
}

const json::Record<OutputProperty>& property_record() {
  // "primary" defaults to false and "threshold" to absent, so a property object may hold just its
  // "type".
  static const json::Record<OutputProperty> r(
      "OutputProperty",
      {
          json::field("type", &OutputProperty::type)
              .read_with(kOutputPropertyTypeCodec)
              .write_with(kOutputPropertyTypeCodec),
          json::field("primary", &OutputProperty::primary).defaulted(false),
          json::field("threshold", &OutputProperty::threshold).defaulted(std::nullopt),
      });
  return r;
}

const json::Record<OutputSchema>& schema_record() {
  // With both defaults, an empty object {} reads as type none with no properties.
  static const json::Record<OutputSchema> r(
      "OutputSchema", {
                          json::field("type", &OutputSchema::type)
                              .read_with(kOutputSchemaTypeCodec)
                              .write_with(kOutputSchemaTypeCodec)
                              .defaulted(OutputSchemaType::None),
                          json::field("properties", &OutputSchema::properties)
                              .defaulted(std::map<std::string, OutputProperty>()),
                      });
  return r;
}

// Its name in the reader's messages is "Scan", as the backend's own records call it.
const json::Record<SmartScanDefinition>& definition_record() {
  static const json::Record<SmartScanDefinition> r(
      "Scan",
      {
          json::field("id", &SmartScanDefinition::id),
          json::field("scan_type", &SmartScanDefinition::scan_type)
              .read_with(kScanTypeCodec)
              .write_with(kScanTypeCodec),
          json::field("name", &SmartScanDefinition::name),
          json::field("schedule", &SmartScanDefinition::schedule)
              .read_with(read_schedule)
              .write_with([](json::Writer& w, const CronSchedule& s) { w.string(s.pattern); }),
          json::field("async", &SmartScanDefinition::async).defaulted(false),
          json::field("command", &SmartScanDefinition::command).alias("powershell"),
          timeout_field(),
          json::field("output_schema", &SmartScanDefinition::output_schema),
      });
  return r;
}

const json::Record<SmartScans>& smart_scans_record() {
  // device_id may be absent; "type" has the single name "scans", so any other text fails the read.
  static const json::Record<SmartScans> r(
      "SmartScans", {
                        json::field("device_id", &SmartScans::device_id).defaulted(std::nullopt),
                        json::field("type", &SmartScans::type)
                            .read_with(kSmartScansTypeCodec)
                            .write_with(kSmartScansTypeCodec),
                        json::field("scans", &SmartScans::scans),
                    });
  return r;
}

}  // namespace

// ---- Scan ----

Result<Scan> Scan::deserialize(std::string_view text) { return json::read_text(text, json_read); }
json::Read<Scan> Scan::json_read(json::Val v, const json::Ctx& c) {
  return scan_record().read(v, c);
}
// Reads a Scan from a given list of members of an enclosing object rather than from a whole value,
// for records that merge a Scan into their own keys.
json::Read<Scan> Scan::json_read_members(std::span<const json::Member> members,
                                         const json::Document& doc, const json::Ctx& c) {
  return scan_record().read_members(members, doc, c);
}
void Scan::json_write(json::Writer& w) const { scan_record().write(w, *this); }
// Writes only the keys, with no braces, so the caller's object can hold them.
void Scan::json_write_members(json::Writer& w) const { scan_record().write_members(w, *this); }

// ---- ScanSchedule ----

Result<ScanSchedule> ScanSchedule::deserialize(std::string_view text) {
  return json::read_text(text, json_read);
}
json::Read<ScanSchedule> ScanSchedule::json_read(json::Val v, const json::Ctx& c) {
  return schedule_record().read(v, c);
}
void ScanSchedule::json_write(json::Writer& w) const { schedule_record().write(w, *this); }

// ---- ScanResult ----

void ScanResult::serialize(json::Writer& w) const {
  // The backend reads these keys from an object built in key order, so they stay in that order.
  w.begin_object();
  // An absent error is written as "" and passes through the truncating writer like any error text;
  // id, os and result are written whole.
  w.key("error");
  utils::serialize_truncated_output(error ? std::string_view(*error) : std::string_view(), w);
  w.key("id");
  w.string(id);
  w.key("os");
  w.string(os);
  w.key("result");
  w.string(result);
  w.end_object();
}

std::string ScanResult::serialize() const {
  std::string out;
  // Compact single-object text, for example {"error":"","id":..,"os":..,"result":..}.
  json::Writer w(out);
  serialize(w);
  return out;
}

std::string serialize_scan_results(std::span<const ScanResult> results) {
  std::string out;
  json::Writer w(out);
  // An empty span gives "[]".
  w.begin_array();
  for (const auto& r : results) r.serialize(w);
  w.end_array();
  return out;
}

// ---- smart scans ----

std::string_view name_of(SmartScansType t) {
  // These use the same tables as the codecs, so name_of and the JSON always agree.
  return kSmartScansTypeNames[static_cast<std::size_t>(t)];
}
std::string_view name_of(ScanType t) { return kScanTypeNames[static_cast<std::size_t>(t)]; }
std::string_view name_of(OutputSchemaType t) {
  return kOutputSchemaTypeNames[static_cast<std::size_t>(t)];
}
std::string_view name_of(OutputPropertyType t) {
  return kOutputPropertyTypeNames[static_cast<std::size_t>(t)];
}
std::string_view name_of(ThresholdType t) {
  return kThresholdTypeNames[static_cast<std::size_t>(t)];
}

std::string_view Name::text() const {
  return std::visit(overloaded{
                        [](KnownScanName known) -> std::string_view {
                          return kKnownNames[static_cast<std::size_t>(known)];
                        },
                        [](const std::string& custom) -> std::string_view { return custom; },
                    },
                    value);
}

json::Read<Name> Name::json_read(json::Val v, const json::Ctx& c) {
  // Alternatives are tried in the listed order: a string that is one of the known names becomes a
  // KnownScanName, and any other string, such as "cpu", is kept as custom text; a non-string fails
  // both.
  return json::read_untagged<Name>(v, c, "Name",
                                   {
                                       [](json::Val x, const json::Ctx& xc) -> json::Read<Name> {
                                         auto i = json::read_enum(x, xc, kKnownNameSpec);
                                         if (!i) return fail(std::move(i).error());
                                         return Name{static_cast<KnownScanName>(*i)};
                                       },
                                       [](json::Val x, const json::Ctx& xc) -> json::Read<Name> {
                                         auto s = json::read_string(x, xc);
                                         if (!s) return fail(std::move(s).error());
                                         return Name{std::move(*s)};
                                       },
                                   });
}
// Known and custom names with the same text write alike, so a custom "disk" reads back as the
// known name.
void Name::json_write(json::Writer& w) const { w.string(text()); }

json::Read<Threshold> Threshold::json_read(json::Val v, const json::Ctx& c) {
  return threshold_record().read(v, c);
}
void Threshold::json_write(json::Writer& w) const { threshold_record().write(w, *this); }

json::Read<OutputProperty> OutputProperty::json_read(json::Val v, const json::Ctx& c) {
  return property_record().read(v, c);
}
void OutputProperty::json_write(json::Writer& w) const { property_record().write(w, *this); }

json::Read<OutputSchema> OutputSchema::json_read(json::Val v, const json::Ctx& c) {
  return schema_record().read(v, c);
}
void OutputSchema::json_write(json::Writer& w) const { schema_record().write(w, *this); }

json::Read<SmartScanDefinition> SmartScanDefinition::json_read(json::Val v, const json::Ctx& c) {
  return definition_record().read(v, c);
}
void SmartScanDefinition::json_write(json::Writer& w) const { definition_record().write(w, *this); }

Result<SmartScans> SmartScans::deserialize(std::string_view text) {
  return json::read_text(text, json_read);
}
json::Read<SmartScans> SmartScans::json_read(json::Val v, const json::Ctx& c) {
  return smart_scans_record().read(v, c);
}
void SmartScans::json_write(json::Writer& w) const { smart_scans_record().write(w, *this); }
// The compact text of json::to_json, the counterpart of deserialize above.
std::string SmartScans::serialize() const { return json::to_json(*this); }

}  // namespace quarn::scans
