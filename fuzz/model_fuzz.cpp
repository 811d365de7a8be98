// libFuzzer target for the readers of the message and task model.
//
// Every input goes through every reader in kReaders; a reader must give a record or an error and
// never crash, hang or recurse without bound. Where a record reads, its written form must read
// back and write again to the same text. To fuzz another reader, add a line to kReaders (and its
// sources to the fuzz library in fuzz/CMakeLists.txt).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto/ed25519.h"
#include "json/reader.h"
#include "json/rules.h"
#include "logger/logger.h"
#include "model/events/system_event.h"
#include "model/frames/messages.h"
#include "model/package/package.h"
#include "model/results/shared_command_structs.h"
#include "model/scans/cron_pattern.h"
#include "model/scans/scan_messages.h"
#include "model/task_model.h"
#include "net/http_types.h"
#include "net/sign_kiv.h"

namespace {

using namespace quarn;

void check(bool ok) {
  if (!ok) std::abort();
}

void read_task(std::string_view text) {
  auto t = model::Task::deserialize(text);
  if (!t) return;
  (void)t->to_pretty_json();
  // A task without a package reads back from its written form (success codes are written as
  // numbers, so packages do not).
  if (t->kind.value().index() != 0) {
    auto again = model::Task::deserialize(t->serialize());
    check(again && *again == *t);
  }
}

void read_task_result(std::string_view text) {
  auto r = model::results::TaskResult::deserialize(text);
  if (!r) return;
  (void)r->debug();
  const std::string first = *r->to_json();
  auto again = model::results::TaskResult::deserialize(first);
  check(static_cast<bool>(again));
  check(*again->to_json() == first);
}

void read_system_event(std::string_view text) {
  auto e = model::events::SystemEvent::deserialize(text);
  if (!e) return;
  auto again = model::events::SystemEvent::deserialize(e->serialize());
  check(again && *again == *e);
}

// The document is one tree over the text: every value lies within its parent and the text, a
// container's count is its children, and a string read in place is the text between its quotes.
void parse_document(std::string_view text) {
  using json::Document;
  using json::Kind;
  const Document d = Document::parse(text);
  if (d.syntax_error()) check(d.syntax_error()->pos <= text.size());
  if (!d.has_root()) return;
  const std::uint32_t nodes = d.node(0).span;
  for (std::uint32_t i = 0; i < nodes; ++i) {
    const auto& n = d.node(i);
    check(n.span >= 1 && i + n.span <= nodes);
    check(n.begin <= n.end && n.end <= text.size());
    if (n.kind == Kind::String && n.in_text) {
      check(n.begin + 2 + n.str.len == n.end);
      check(text.substr(n.begin + 1, n.str.len) == d.str(i));
    }
    if (!n.is_container()) continue;
    std::uint32_t children = 0;
    for (std::uint32_t k = i + 1; k < i + n.span; k += d.node(k).span) {
      const auto& c = d.node(k);
      check(c.begin >= n.begin && c.end <= n.end);
      ++children;
    }
    // A member cut short after its key has the key alone.
    const std::uint32_t expected = n.kind == Kind::Object ? 2 * n.count() : n.count();
    check(children == expected || (!n.complete && children + 1 == expected));
  }
}

// A package is only read from a task's buffered content; read it that way, then build its tree.
void read_package(std::string_view text) {
  const json::Document doc = json::Document::parse(text);
  if (!doc.has_root() || doc.syntax_error()) return;
  const json::Val root{&doc, 0};
  if (!json::buffer(root)) return;
  auto p = model::package::Package::json_read(root, json::Ctx{true, json::kNoPos});
  if (!p) return;
  // The packed steps give back each step as read, and pack again to the same list.
  const std::vector<model::package::PackageStep> steps = p->steps.to_vector();
  check(steps.size() == p->steps.size() && model::package::StepList(steps) == p->steps);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    check(p->steps.id(i) == steps[i].id);
    check(p->steps.parent_id(i) == steps[i].parent_id);
  }
  auto last = [](const std::string&) -> std::optional<std::string> { return std::string("s1"); };
  auto tree = model::package::Package::build_steps_tree(p->steps, "t", last);
  if (tree) (void)tree->to_string();
}

// A record that reads writes a text that reads back as the same record and writes the same text.
template <class T>
void check_round_trip(const T& first) {
  const std::string text = json::to_json(first);
  auto again = json::from_json<T>(text);
  check(again && *again == first && json::to_json(*again) == text);
}

void read_scan(std::string_view text) {
  if (auto s = model::scans::Scan::deserialize(text)) check_round_trip(*s);
}

void read_scan_schedule(std::string_view text) {
  if (auto s = model::scans::ScanSchedule::deserialize(text)) check_round_trip(*s);
}

void read_smart_scans(std::string_view text) {
  if (auto s = model::scans::SmartScans::deserialize(text)) check_round_trip(*s);
}

void read_cron_pattern(std::string_view text) {
  auto s = model::scans::parse_cron_pattern(text);
  if (!s) return;
  // The kept pattern is the seven-field form of the same schedule.
  auto again = model::scans::parse_cron_pattern(s->pattern);
  check(again && *again == *s);
}

// A frame, then its signed body as the body record its kind names (what the socket handler does
// once the signature is good).
void read_socket_frame(std::string_view text) {
  auto f = model::frames::SocketMessageEnum::deserialize(text);
  if (!f) return;
  check((f->message() != nullptr) != (f->reply() != nullptr));
  check_round_trip(*f);
  const model::frames::SocketMessage* m = f->message();
  if (m == nullptr) return;
  const std::string_view data = m->payload.data;
  switch (f->event()) {
    case model::frames::SocketEvent::Task:
      read_task(data);
      break;
    case model::frames::SocketEvent::SocketScan:
      read_scan(data);
      break;
    case model::frames::SocketEvent::SocketScanSchedule:
      read_scan_schedule(data);
      break;
    case model::frames::SocketEvent::SmartScans:
      read_smart_scans(data);
      break;
    default:
      break;  // the settings bodies are fuzzed with their own module
  }
}

// The input as a response: header lines "name:value" up to the first empty line, then the body.
struct HeaderSet {
  net::Headers headers;
  std::string body;
};

HeaderSet split_response(std::string_view text) {
  HeaderSet out;
  while (!text.empty()) {
    const std::size_t eol = text.find('\n');
    const std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    if (line.empty()) break;
    const std::size_t colon = line.find(':');
    out.headers.push_back(
        {std::string(line.substr(0, colon)),
         colon == std::string_view::npos ? std::string() : std::string(line.substr(colon + 1))});
  }
  out.body = std::string(text);
  return out;
}

const core::crypto::Ed25519KeyPair& backend_key() {
  static const core::crypto::Ed25519KeyPair key = [] {
    std::uint8_t seed[32];
    for (std::size_t i = 0; i < sizeof seed; ++i) seed[i] = static_cast<std::uint8_t>(i * 7 + 1);
    auto k = core::crypto::Ed25519KeyPair::from_seed(core::crypto::ByteView(seed, sizeof seed));
    check(static_cast<bool>(k));
    return *k;
  }();
  return key;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    const bool ok =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
        std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Any header set: verification gives the body or an error, never a crash. The same headers
// (those with a token name), signed the way the backend signs, verify and give the body back,
// and a changed body does not verify.
void verify_response_headers(std::string_view text) {
  HeaderSet in = split_response(text);
  (void)net::sigv4::verify_response_with_key(backend_key().public_key(), in.headers, in.body);
  // Signing costs more than every reader together: only inputs that start like a header line
  // (a letter) take the signed road, so JSON inputs keep their speed.
  const bool header_like =
      !text.empty() && ((text[0] >= 'a' && text[0] <= 'z') || (text[0] >= 'A' && text[0] <= 'Z'));
  if (!header_like) return;

  net::Headers headers;
  for (auto& h : in.headers) {
    const std::string name = lower(h.name);
    if (!is_token(h.name) || name == "authorization" || name == net::sigv4::kDateHeader) continue;
    headers.push_back(std::move(h));
  }
  const std::string date = "20250131T235959Z";
  headers.push_back({std::string(net::sigv4::kDateHeader), date});
  const net::sigv4::CanonicalRequest canonical = net::sigv4::canonical_request(
      headers, std::nullopt, nullptr, core::crypto::as_bytes(in.body));
  const std::string to_sign = net::sigv4::string_to_sign(canonical.text, date, "dvc_fuzz");
  headers.push_back(
      {std::string(net::sigv4::kAuthorizationHeader),
       std::string(net::sigv4::kAlgorithm) +
           " Credential=dvc_fuzz/dorvale/v1, SignedHeaders=" + canonical.signed_headers +
           ", Signature=" + net::sigv4::sign_bytes_hex(backend_key(), to_sign)});
  auto body = net::sigv4::verify_response_with_key(backend_key().public_key(), headers, in.body);
  check(body && *body == in.body);
  std::string changed = in.body + "x";
  check(!net::sigv4::verify_response_with_key(backend_key().public_key(), headers, changed));
}

struct Reader {
  const char* name;
  void (*run)(std::string_view);
};

const Reader kReaders[] = {
    {"document", parse_document},
    {"task", read_task},
    {"task_result", read_task_result},
    {"system_event", read_system_event},
    {"package", read_package},
    {"socket_frame", read_socket_frame},
    {"scan", read_scan},
    {"scan_schedule", read_scan_schedule},
    {"smart_scans", read_smart_scans},
    {"cron_pattern", read_cron_pattern},
    {"verify_response", verify_response_headers},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const Reader& r : kReaders) r.run(text);
  return 0;
}
