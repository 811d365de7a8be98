// Downloading and verifying a 1 GiB asset from a loopback server: `download_asset` (the body
// written and hashed as it arrives) beside, in the same iterations, `curl -o file` alone (the
// receive-and-write floor), `curl -o file` followed by `openssl dgst -sha256 file` (the strongest
// verify-after-download reference: OpenSSL hashes with the processor's SHA instructions, as the
// agent's own hashing does) and `curl -o file` followed by `sha256sum file` (coreutils, without
// those instructions). Each iteration runs all four in an order that turns by one from one
// iteration to the next, so a drift of the machine's speed falls on all of them. Also the peak
// memory growth of the process during the agent's downloads.
//
// The server is a thread of this process that answers every GET with the whole file through
// sendfile(2), so neither side's numbers include a user-space server copy and the server adds
// nothing to the memory figures.
//
// QUARN_BENCH_SMALL=1 uses a 64 MiB asset.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "client/backend/agent_http_client.h"
#include "core/crypto/hex.h"
#include "core/crypto/sha.h"
#include "core/runtime.h"
#include "support/core/temp_dir.h"
#include "system/files/file_downloader.h"

namespace {

using namespace quarn;
namespace fs = std::filesystem;

const std::size_t kAssetSize = std::size_t{1} << (std::getenv("QUARN_BENCH_SMALL") ? 26 : 30);

// The asset on disk and its digest, made once.
struct Asset {
  quarn::testing::TempDir dir;
  fs::path path = dir / "asset.bin";
  std::string sha256;

  Asset() {
    std::mt19937_64 rng(42);
    std::string block(1 << 20, '\0');
    core::crypto::Sha256 digest;
    std::ofstream out(path, std::ios::binary);
    for (std::size_t written = 0; written < kAssetSize; written += block.size()) {
      for (std::size_t i = 0; i < block.size(); i += 8) {
        const std::uint64_t v = rng();
        std::memcpy(&block[i], &v, 8);
      }
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
      digest.update(block);
    }
    const auto sum = digest.finish();
    sha256 = core::crypto::hex_encode(
        std::string_view(reinterpret_cast<const char*>(sum.data()), sum.size()));
  }
};

Asset& asset() {
  static Asset a;
  return a;
}

// Answers every request on 127.0.0.1 with the asset (Content-Length, then sendfile).
class SendfileServer {
 public:
  explicit SendfileServer(const fs::path& file) : file_(file) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~SendfileServer() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/asset.bin"; }

 private:
  void serve() {
    while (!stop_) {
      const int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      const int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
      struct stat st {};
      ::fstat(fd, &st);
      const std::string head =
          "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(st.st_size) +
          "\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n";
      (void)!::send(c, head.data(), head.size(), MSG_NOSIGNAL);
      off_t offset = 0;
      while (offset < st.st_size) {
        if (::sendfile(c, fd, &offset, static_cast<std::size_t>(st.st_size - offset)) <= 0) break;
      }
      ::close(fd);
      ::close(c);
    }
  }

  fs::path file_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Resident set figures of this process, in bytes.
std::size_t status_bytes(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stoull(line.substr(std::strlen(field))) * 1024;
  }
  return 0;
}

void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A reference: a shell command that leaves the file (and, when it hashes, its digest first in
// `sum`).
struct Reference {
  std::string name;
  std::string command;
  bool hashes;
};

void BM_DownloadAndVerify(benchmark::State& state) {
  Asset& a = asset();
  SendfileServer server(a.path);
  quarn::testing::TempDir out;
  core::Runtime runtime(static_cast<unsigned>(std::thread::hardware_concurrency()));
  net::HttpClient client = client::backend::build_download_client();
  const fs::path file = out / "asset.bin";
  const std::string curl = "curl -s -o " + file.string() + " " + server.url();
  const std::string sum = " > " + (out / "sum").string();
  const std::vector<Reference> references = {
      {"curl", curl, false},
      {"curl_openssl", curl + " && openssl dgst -sha256 -r " + file.string() + sum, true},
      {"curl_sha256sum", curl + " && sha256sum " + file.string() + sum, true},
  };

  double ours = 0, peak_growth = 0;
  std::vector<double> theirs(references.size(), 0.0);
  std::size_t turn = 0;
  for (auto _ : state) {
    // Slot 0 is ours, slot i the reference i - 1; the first slot moves on each iteration.
    for (std::size_t k = 0; k <= references.size(); ++k) {
      const std::size_t slot = (turn + k) % (references.size() + 1);
      fs::remove(file);
      if (slot == 0) {
        reset_peak_rss();
        const std::size_t before = status_bytes("VmRSS:");
        const auto start = std::chrono::steady_clock::now();
        auto path = runtime.block_on(system::files::download_asset(
            client, server.url(), "asset.bin", out.path(), a.sha256, "bench"));
        const double t = seconds_since(start);
        if (!path) return state.SkipWithError(path.error().display().c_str());
        state.SetIterationTime(t);
        ours += t;
        const std::size_t peak = status_bytes("VmHWM:");
        peak_growth = std::max(peak_growth, static_cast<double>(peak > before ? peak - before : 0));
        continue;
      }
      const Reference& r = references[slot - 1];
      const auto start = std::chrono::steady_clock::now();
      if (std::system(r.command.c_str()) != 0)
        return state.SkipWithError((r.name + " failed").c_str());
      theirs[slot - 1] += seconds_since(start);
      if (fs::file_size(file) != kAssetSize)
        return state.SkipWithError((r.name + ": size differs").c_str());
      if (r.hashes) {
        std::ifstream digest_file(out / "sum");
        std::string digest;
        digest_file >> digest;
        if (digest != a.sha256) return state.SkipWithError((r.name + ": digest differs").c_str());
      }
    }
    ++turn;
  }
  const double bytes = static_cast<double>(kAssetSize) * static_cast<double>(state.iterations());
  state.counters["MB/s"] = bytes / ours / 1e6;
  for (std::size_t i = 0; i < references.size(); ++i) {
    state.counters[references[i].name + "_MB/s"] = bytes / theirs[i] / 1e6;
    state.counters["ratio_" + references[i].name] = theirs[i] / ours;
  }
  state.counters["peak_rss_growth_MiB"] = peak_growth / (1024.0 * 1024.0);
}
BENCHMARK(BM_DownloadAndVerify)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
