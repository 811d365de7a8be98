// Downloading and verifying a 1 GiB asset from a loopback server: `download_asset` (the body
// written and hashed in one pass) next to `curl -o file` alone and `curl -o file` followed by
// `sha256sum file` on the same asset in the same run, with the peak memory growth of the
// process during a download.
//
// The server is a thread of this process that answers every GET with the whole file through
// sendfile(2), so neither side's numbers include a user-space server copy and the server adds
// nothing to the memory figures.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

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
    crypto::Sha256 digest;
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
    sha256 =
        crypto::hex_encode(std::string_view(reinterpret_cast<const char*>(sum.data()), sum.size()));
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

void BM_DownloadAsset(benchmark::State& state) {
  Asset& a = asset();
  SendfileServer server(a.path);
  quarn::testing::TempDir out;
  rt::Runtime runtime(static_cast<unsigned>(std::thread::hardware_concurrency()));
  net::HttpClient client = http_client::build_download_client();
  double peak_growth = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(out / "asset.bin");
    reset_peak_rss();
    const std::size_t before = status_bytes("VmRSS:");
    state.ResumeTiming();
    auto path = runtime.block_on(file_downloader::download_asset(client, server.url(), "asset.bin",
                                                                 out.path(), a.sha256, "bench"));
    state.PauseTiming();
    if (!path) state.SkipWithError(path.error().display().c_str());
    const std::size_t peak = status_bytes("VmHWM:");
    peak_growth = std::max(peak_growth, static_cast<double>(peak > before ? peak - before : 0));
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kAssetSize));
  state.counters["peak_rss_growth_MiB"] = peak_growth / (1024.0 * 1024.0);
}
BENCHMARK(BM_DownloadAsset)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The baseline: curl writes the file, then sha256sum reads it back and hashes it.
void BM_CurlThenSha256sum(benchmark::State& state) {
  Asset& a = asset();
  SendfileServer server(a.path);
  quarn::testing::TempDir out;
  const fs::path file = out / "asset.bin";
  const std::string command = "curl -s -o " + file.string() + " " + server.url() +
                              " && sha256sum " + file.string() + " > " + (out / "sum").string();
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(file);
    state.ResumeTiming();
    if (std::system(command.c_str()) != 0) state.SkipWithError("curl or sha256sum failed");
    state.PauseTiming();
    std::ifstream sum(out / "sum");
    std::string digest;
    sum >> digest;
    if (digest != a.sha256) state.SkipWithError("digest differs");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kAssetSize));
}
BENCHMARK(BM_CurlThenSha256sum)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The receive-and-write floor: `curl -o` alone, without any digest.
void BM_CurlOnly(benchmark::State& state) {
  Asset& a = asset();
  SendfileServer server(a.path);
  quarn::testing::TempDir out;
  const fs::path file = out / "asset.bin";
  const std::string command = "curl -s -o " + file.string() + " " + server.url();
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(file);
    state.ResumeTiming();
    if (std::system(command.c_str()) != 0) state.SkipWithError("curl failed");
    state.PauseTiming();
    if (fs::file_size(file) != kAssetSize) state.SkipWithError("file size differs");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kAssetSize));
}
BENCHMARK(BM_CurlOnly)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
