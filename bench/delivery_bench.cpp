// Result delivery end to end on loopback: 1,000 signed `notify_progress` requests of 100 results
// each to the local test backend (which verifies every signature), over TLS and over plain HTTP.
// Reports requests per second (wall clock) and the agent process's CPU time per request (user +
// system of every thread, so the runtime workers that do the TLS and signing work are counted).
// The backend runs in its own (Python) process and its CPU is not counted.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <memory>
#include <string>
#include <vector>

#include "client/backend/dorvale_client.h"
#include "core/crypto/device_keypair.h"
#include "model/results/shared_command_structs.h"
#include "net/dorvale_public_key.h"
#include "store/commands/settings_commands.h"
#include "store/db/settings_db.h"
#include "support/core/temp_dir.h"
#include "support/net/test_backend.h"
#include "support/store/temp_database.h"

namespace {

using namespace quarn;

constexpr const char* kDevice = "dvc_0123456789abcdef0123456789abcdef";
constexpr int kResultsPerRequest = 100;
constexpr int kRequests = 1000;

double process_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

std::vector<model::results::TaskResult> sample_results() {
  std::vector<model::results::TaskResult> out;
  out.reserve(kResultsPerRequest);
  for (int i = 0; i < kResultsPerRequest; ++i) {
    if (i % 2 == 0) {
      out.emplace_back(model::results::CommandResult::create(
          "task-" + std::to_string(i), std::string(200, 'o'), std::nullopt, 0));
    } else {
      out.emplace_back(model::results::ProgressEvent::create("task-" + std::to_string(i),
                                                             "Executing step " + std::to_string(i),
                                                             "step-1", std::nullopt));
    }
  }
  return out;
}

void BM_NotifyProgress(benchmark::State& state) {
  const bool tls = state.range(0) != 0;
  testing::TestBackend backend;
  testing::ScopedEnv ca("SSL_CERT_FILE", backend.ca_file().string());
  core::Runtime rt(4);
  testing::TempDatabase db;
  const std::string keypair = store::db::generate_keypair_pem();
  const std::pair<const char*, std::string> rows[] = {
      {"device_id", kDevice},
      {"device_keypair_pem", keypair},
      {"dorvale_url", tls ? backend.https_url() : backend.http_url()},
      {"dorvale_public_key", backend.public_key()},
      {"dorvale_public_key_id", backend.key_id()},
  };
  for (const auto& [key, value] : rows) {
    if (!store::db::settings_db::set(key, value)) {
      state.SkipWithError("cannot store settings");
      return;
    }
  }
  net::sigv4::testing::reset_dorvale_public_key();
  backend.add_device(kDevice, core::crypto::read_device_keypair(keypair)->public_key_pem());
  auto client = client::backend::DorvaleClient::create();
  const auto results = sample_results();

  // One delivery first, so the connection is open as it is in a running agent.
  if (!rt.block_on(client->notify_progress(results))) {
    state.SkipWithError("warm-up delivery failed");
    return;
  }

  const double cpu_before = process_cpu_seconds();
  std::int64_t failures = 0;
  for (auto _ : state) {
    auto sent = rt.block_on(client->notify_progress(results));
    if (!sent) ++failures;
  }
  const double cpu = process_cpu_seconds() - cpu_before;
  if (failures > 0) state.SkipWithError("some deliveries failed");

  state.counters["requests_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["cpu_us_per_request"] = cpu * 1e6 / static_cast<double>(state.iterations());
  state.counters["results_per_request"] = kResultsPerRequest;
  client.reset();
  net::sigv4::testing::reset_dorvale_public_key();
}

BENCHMARK(BM_NotifyProgress)
    ->ArgName("tls")
    ->Arg(1)
    ->Arg(0)
    ->Iterations(kRequests)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
