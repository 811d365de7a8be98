/*
 * Turns one rendered Windows event XML document into an Event: the System header, the EventData
 * items and the LogFileCleared part of UserData. parse_event_xml parses with pugixml, walks the
 * root's child elements and hands each known section to its reader, which fills its part of the
 * one Event in place. Each level keeps its own Fields set, so a known element or attribute seen
 * twice fails the whole parse, while unknown names are skipped and never recorded. Every text
 * taken from the document passes through valid_text, and every number goes through read_number.
 */
#include "model/events/event_xml.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <limits>
#include <pugixml.hpp>
#include <string>

#include "core/crypto/utf8.h"

namespace quarn::model::events {

namespace {

// One record being read: each known name may be seen once.
class Fields {
 public:
  // Linear scan over the names recorded so far. Callers record only the names they read, so
  // repeated unknown names never reach here.
  core::Status see(std::string_view name) {
    for (const auto& n : seen_) {
      if (n == name) return core::fail(fmt::format("duplicate field `{}`", name));
    }
    seen_.emplace_back(name);
    return {};
  }

 private:
  std::vector<std::string> seen_;
};

// A text of the document as valid UTF-8: the event log renders UTF-16, and a damaged sequence
// becomes U+FFFD there too; stored events must stay readable JSON.
std::string valid_text(std::string text) {
  // Valid text is returned unchanged; only text with damaged sequences is rebuilt by utf8_lossy.
  if (core::crypto::is_valid_utf8(text)) return text;
  return core::crypto::utf8_lossy(text);
}

// The element's own text: its text and CDATA children joined (child elements are skipped).
std::string own_text(const pugi::xml_node& node) {
  // Text and CDATA children are joined in document order, so <Data>a<![CDATA[b]]>c</Data> gives
  // "abc". Text inside nested elements is not included.
  std::string out;
  for (auto child : node.children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) out += child.value();
  }
  return valid_text(std::move(out));
}

template <class T>
core::Result<T> read_number(std::string_view text, std::string_view field) {
  // Only ASCII space, tab, CR and LF are trimmed from both ends.
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  std::string_view t = text;
  while (!t.empty() && blank(t.front())) t.remove_prefix(1);
  while (!t.empty() && blank(t.back())) t.remove_suffix(1);
  std::string_view digits = t;
  // One leading '+' is dropped. The check below then rejects an empty string, a second sign, any
  // '-' and any trailing character. E.g. " +42\n" gives 42, while "-1", "++1" and "42x" are
  // invalid. For uint32, "4294967296" is too large.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  T value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || digits.front() == '-' || digits.front() == '+' || ec != std::errc() ||
      end != digits.data() + digits.size()) {
    // Both messages quote the trimmed text t, with its '+' still in place.
    if (ec == std::errc::result_out_of_range) {
      return core::fail(fmt::format("number `{}` of `{}` is too large", t, field));
    }
    return core::fail(fmt::format("invalid number `{}` for `{}`", t, field));
  }
  return value;
}

// Reads the attributes named in `wanted` into their targets; unknown attributes are skipped.
struct AttrTarget {
  // Callers set either text or number for a name. The number is parsed with read_number, while the
  // text is stored as valid UTF-8.
  std::string_view name;
  std::string* text = nullptr;
  std::uint32_t* number = nullptr;
};

core::Status read_attributes(const pugi::xml_node& node, std::initializer_list<AttrTarget> wanted) {
  Fields fields;
  // Attributes are visited in document order. The first wanted name seen twice fails, and so does
  // a bad number, with read_number's message. Targets are written as the walk goes, so on failure
  // some may already be filled.
  for (auto attr : node.attributes()) {
    const std::string_view name = attr.name();
    for (const auto& w : wanted) {
      if (w.name != name) continue;
      if (auto st = fields.see(name); !st) return st;
      if (w.text != nullptr) *w.text = valid_text(attr.value());
      if (w.number != nullptr) {
        auto n = read_number<std::uint32_t>(attr.value(), name);
        if (!n) return core::fail(std::move(n).error());
        *w.number = *n;
      }
    }
  }
  return {};
}

// Each known child is recorded before it is read, so a second Level or Provider fails. Unknown
// children are skipped without being recorded.
core::Status read_system(const pugi::xml_node& node, EventSystem& s) {
  Fields fields;
  for (auto child : node.children()) {
    if (child.type() != pugi::node_element) continue;
    const std::string_view name = child.name();
    std::string* text = nullptr;
    if (name == "Version")
      text = &s.version;
    else if (name == "Level")
      text = &s.level;
    else if (name == "Task")
      text = &s.task;
    else if (name == "Opcode")
      text = &s.opcode;
    else if (name == "Keywords")
      text = &s.keywords;
    else if (name == "Correlation")
      text = &s.correlation;
    else if (name == "Channel")
      text = &s.channel;
    else if (name == "Computer")
      text = &s.computer;
    // These six names have no text target but are still known: they are read from attributes or as
    // numbers below.
    const bool known = text != nullptr || name == "Provider" || name == "EventID" ||
                       name == "TimeCreated" || name == "EventRecordID" || name == "Execution" ||
                       name == "Security";
    if (!known) continue;
    if (auto st = fields.see(name); !st) return st;
    core::Status st;
    if (text != nullptr) {
      *text = own_text(child);
    } else if (name == "Provider") {
      st = read_attributes(child, {{"Name", &s.provider.name},
                                   {"Guid", &s.provider.guid},
                                   {"EventSourceName", &s.provider.event_source_name}});
    } else if (name == "EventID") {
      // Qualifiers is stored as text, while the element's own text must be a uint32. The number is
      // read only after the attributes succeed.
      st = read_attributes(child, {{"Qualifiers", &s.event_id.qualifiers}});
      if (st) {
        auto n = read_number<std::uint32_t>(own_text(child), "EventID");
        if (!n) return core::fail(std::move(n).error());
        s.event_id.value = *n;
      }
    } else if (name == "TimeCreated") {
      // SystemTime is kept as the raw attribute text; no time parsing happens here.
      st = read_attributes(child, {{"SystemTime", &s.time_created}});
    } else if (name == "EventRecordID") {
      // Read as 64-bit, unlike EventID and the Execution ids, which must fit in 32 bits.
      auto n = read_number<std::uint64_t>(own_text(child), "EventRecordID");
      if (!n) return core::fail(std::move(n).error());
      s.event_record_id = *n;
    } else if (name == "Execution") {
      st = read_attributes(child, {{"ProcessID", nullptr, &s.execution.process_id},
                                   {"ThreadID", nullptr, &s.execution.thread_id}});
    } else if (name == "Security") {
      st = read_attributes(child, {{"UserID", &s.user_id}});
    }
    // Stops on an attribute-reader error; the number failures above have already returned
    // directly.
    if (!st) return st;
  }
  return {};
}

// Only Data elements are read, and they are appended in document order. No Fields set is used
// here, so several Data items, even ones with the same Name, are all kept.
core::Status read_event_data(const pugi::xml_node& node, std::vector<EventDataItem>& items) {
  for (auto child : node.children()) {
    if (child.type() != pugi::node_element || std::string_view(child.name()) != "Data") continue;
    EventDataItem item;
    if (auto st = read_attributes(child, {{"Name", &item.name}}); !st) return st;
    item.text = own_text(child);
    items.push_back(std::move(item));
  }
  return {};
}

// Only the four Subject elements are read, each at most once; other children are skipped.
core::Status read_log_file_cleared(const pugi::xml_node& node, LogFileCleared& l) {
  Fields fields;
  for (auto child : node.children()) {
    if (child.type() != pugi::node_element) continue;
    const std::string_view name = child.name();
    std::string* text = nullptr;
    if (name == "SubjectUserSid")
      text = &l.subject_user_sid;
    else if (name == "SubjectUserName")
      text = &l.subject_user_name;
    else if (name == "SubjectDomainName")
      text = &l.subject_domain_name;
    else if (name == "SubjectLogonId")
      text = &l.subject_logon_id;
    if (text == nullptr) continue;
    if (auto st = fields.see(name); !st) return st;
    *text = own_text(child);
  }
  return {};
}

// A second LogFileCleared element fails. Its fields go into the event's single LogFileCleared.
core::Status read_user_data(const pugi::xml_node& node, LogFileCleared& l) {
  Fields fields;
  for (auto child : node.children()) {
    if (child.type() != pugi::node_element) continue;
    if (std::string_view(child.name()) != "LogFileCleared") continue;
    if (auto st = fields.see("LogFileCleared"); !st) return st;
    if (auto st = read_log_file_cleared(child, l); !st) return st;
  }
  return {};
}

}  // namespace

// encoding_auto lets pugixml detect the input encoding, so UTF-8 and UTF-16 documents are both
// accepted.
core::Result<Event> parse_event_xml(std::string_view xml) {
  pugi::xml_document doc;
  // Blank-only texts are kept: a Data item of one space is a value, not nothing.
  const unsigned options = pugi::parse_default | pugi::parse_ws_pcdata;
  const auto parsed = doc.load_buffer(xml.data(), xml.size(), options, pugi::encoding_auto);
  if (!parsed) {
    // Reports pugixml's description of the failure and the offset where parsing stopped.
    return core::fail(fmt::format("{} at offset {}", parsed.description(), parsed.offset));
  }
  const auto root = doc.document_element();
  if (!root) return core::fail("no root element");

  Event event;
  Fields fields;
  // Only the root's direct children are examined, and the root's own name is not checked. A
  // section that is missing leaves its part of the Event untouched.
  for (auto child : root.children()) {
    if (child.type() != pugi::node_element) continue;
    const std::string_view name = child.name();
    core::Status st;
    if (name == "System") {
      st = fields.see(name);
      if (st) st = read_system(child, event.system);
    } else if (name == "EventData") {
      st = fields.see(name);
      if (st) st = read_event_data(child, event.event_data);
    } else if (name == "UserData") {
      st = fields.see(name);
      if (st) st = read_user_data(child, event.log_file_cleared);
    }
    // The first error from any section ends the parse, and no partly filled Event is returned.
    if (!st) return core::fail(std::move(st).error());
  }
  return event;
}

}  // namespace quarn::model::events
