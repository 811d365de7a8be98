// Event-log forwarding: how fast the event-log job takes events in while 100,000 rows are
// already queued (the backend unreachable, as when a device is offline and events pile up), and
// the time of one push of 100 events to the local test backend over TLS. Each figure stands
// beside a reference measured in the same run:
// - intake: per event the job reads the rendered XML, converts it, stores it and consults the
//   queue (a row count and the decision); the reference is a bare SQLite loop inserting the same
//   JSON text into the same table, one autocommitted statement per row, with the store's own
//   journal settings (WAL, synchronous=NORMAL);
// - push: the queue's whole push (read the batch, sort, collapse, sign, POST, delete the rows);
//   the reference is the signed POST of the same 100 events alone (`push_events`).

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "client/backend/dorvale_client.h"
#include "core/crypto/device_keypair.h"
#include "core/data_dir.h"
#include "execution/eventlog/events_queue.h"
#include "model/events/event_xml.h"
#include "net/dorvale_public_key.h"
#include "store/commands/settings_commands.h"
#include "store/db/event_db.h"
#include "store/db/settings_db.h"
#include "support/core/temp_dir.h"
#include "support/net/test_backend.h"
#include "support/net/test_http_server.h"
#include "support/store/temp_database.h"

namespace {

using namespace quarn;

constexpr const char* kDevice = "dvc_0123456789abcdef0123456789abcdef";
constexpr int kQueued = 100'000;

std::string event_xml(int i) {
  return "<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System>"
         "<Provider Name='Microsoft-Windows-Security-Auditing' "
         "Guid='{54849625-5478-4994-a5ba-3e3b0328c30d}'/><EventID>4624</EventID><Version>2"
         "</Version><Level>0</Level><Task>12544</Task><Opcode>0</Opcode><Keywords>"
         "0x8020000000000000</Keywords><TimeCreated SystemTime='2024-01-15T10:20:" +
         std::to_string(10 + i % 50) + ".1234567Z'/><EventRecordID>" + std::to_string(1000 + i) +
         "</EventRecordID><Correlation/><Execution ProcessID='4' ThreadID='8'/><Channel>Security"
         "</Channel><Computer>pc1.example</Computer><Security/></System><EventData>"
         "<Data Name='SubjectUserSid'>S-1-5-18</Data><Data Name='SubjectUserName'>PC1$</Data>"
         "<Data Name='TargetUserName'>bob</Data><Data Name='LogonType'>2</Data>"
         "<Data Name='IpAddress'>-</Data><Data Name='IpPort'>-</Data></EventData></Event>";
}

model::events::SystemEvent event(int i) {
  auto e = model::events::parse_event_xml(event_xml(i));
  return model::events::SystemEvent::from_event(std::move(*e));
}

// A data folder holding a device that talks to `url`.
struct Device {
  explicit Device(const std::string& url, testing::TestBackend* backend) {
    const std::string keypair = store::db::generate_keypair_pem();
    const std::pair<const char*, std::string> rows[] = {
        {"device_id", kDevice},
        {"device_keypair_pem", keypair},
        {"dorvale_url", url},
        {"dorvale_public_key", backend != nullptr ? backend->public_key() : ""},
        {"dorvale_public_key_id", backend != nullptr ? backend->key_id() : ""},
    };
    for (const auto& [key, value] : rows) ok = ok && store::db::settings_db::set(key, value).ok();
    net::sigv4::testing::reset_dorvale_public_key();
    if (backend != nullptr) {
      backend->add_device(kDevice, core::crypto::read_device_keypair(keypair)->public_key_pem());
    }
    client = client::backend::DorvaleClient::create();
  }
  ~Device() { net::sigv4::testing::reset_dorvale_public_key(); }

  testing::TempDatabase db;
  bool ok = true;
  std::shared_ptr<client::backend::DorvaleClient> client;
};

void queue_rows(const testing::TempDatabase& db, int n) {
  const std::string body = event(0).serialize();
  db.exec(
      "INSERT INTO events (event_body) WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 "
      "FROM c WHERE x < " +
      std::to_string(n) + ") SELECT '" + body + "' FROM c");
}

void BM_Intake(benchmark::State& state) {
  core::Runtime rt(2);
  Device device("https://127.0.0.1:" + std::to_string(testing::unused_port()) + "/", nullptr);
  if (!device.ok) return state.SkipWithError("cannot store settings");
  queue_rows(device.db, kQueued);
  std::vector<std::string> texts;
  for (int i = 0; i < 1000; ++i) texts.push_back(event_xml(i));

  execution::eventlog::EventsQueue queue(device.client);
  rt.block_on(queue.flush());  // the first push fails: the retry delay holds the next ones off
  std::size_t i = 0;
  for (auto _ : state) {
    auto e = model::events::parse_event_xml(texts[i++ % texts.size()]);
    queue.write_event(model::events::SystemEvent::from_event(std::move(*e)));
    rt.block_on(queue.flush());
  }
  state.counters["events_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["rows_at_end"] = static_cast<double>(*store::db::event_db::count());
}

void BM_IntakeReferenceBareInsert(benchmark::State& state) {
  testing::TempDatabase db;
  queue_rows(db, kQueued);
  sqlite3* conn = nullptr;
  sqlite3_open(db.file().c_str(), &conn);
  sqlite3_exec(conn, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr,
               nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(conn, "INSERT INTO events (event_body) VALUES (?)", -1, &stmt, nullptr);
  const std::string body = event(0).serialize();
  for (auto _ : state) {
    sqlite3_bind_text(stmt, 1, body.data(), static_cast<int>(body.size()), SQLITE_STATIC);
    if (sqlite3_step(stmt) != SQLITE_DONE) state.SkipWithError("insert failed");
    sqlite3_reset(stmt);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(conn);
  state.counters["events_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_PushHundred(benchmark::State& state) {
  const bool whole_queue = state.range(0) != 0;
  testing::TestBackend backend;
  testing::ScopedEnv ca("SSL_CERT_FILE", backend.ca_file().string());
  core::Runtime rt(4);
  Device device(backend.https_url(), &backend);
  if (!device.ok) return state.SkipWithError("cannot store settings");
  std::vector<model::events::SystemEvent> batch;
  for (int i = 0; i < 100; ++i) batch.push_back(event(i * 7));
  // One push first, so the connection is open as it is in a running agent.
  if (!rt.block_on(device.client->push_events(batch))) return state.SkipWithError("warm-up failed");

  execution::eventlog::EventsQueue queue(device.client);
  std::int64_t failures = 0;
  for (auto _ : state) {
    if (whole_queue) {
      state.PauseTiming();
      for (const auto& e : batch) queue.write_event(e);
      state.ResumeTiming();
      rt.block_on(queue.flush());
    } else {
      if (!rt.block_on(device.client->push_events(batch))) ++failures;
    }
  }
  if (whole_queue && *store::db::event_db::count() != 0) state.SkipWithError("rows were left");
  if (failures > 0) state.SkipWithError("some pushes failed");
  state.SetLabel(whole_queue ? "queue flush of 100 rows" : "reference: push_events of 100");
}

BENCHMARK(BM_Intake)->Iterations(20'000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IntakeReferenceBareInsert)
    ->Iterations(20'000)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PushHundred)
    ->ArgName("queue")
    ->Arg(1)
    ->Arg(0)
    ->Iterations(300)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
