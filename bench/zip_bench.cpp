// ZIP extraction (`extract_zip`, on libarchive) next to other extractors of the same archive in
// the same run: a large deflated file (MB/s of content written), 10,000 small entries
// (entries/s), and a Deflate64 archive (our own decoder). The references are `bsdtar -xf`
// (libarchive's own tool: the same engine, so the fairest), Info-ZIP's `unzip -q -o`, and for
// Deflate64, which libarchive does not read, unzip and p7zip's `7z x`. Each iteration extracts
// with all of them into emptied folders of the same file system, in an order that turns by one
// from one iteration to the next, so a drift of the machine's speed falls on all of them; the
// counter "ratio_<reference>" is our speed over that reference's (above 1: faster).
//
// QUARN_BENCH_SMALL=1 shrinks the archives for a quick check.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/archive/zip.h"
#include "support/core/temp_dir.h"

namespace {

using namespace quarn;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const bool kSmall = std::getenv("QUARN_BENCH_SMALL") != nullptr;
const std::size_t kLargeSize = static_cast<std::size_t>(kSmall ? 16 : 200) << 20;
const std::size_t kDeflate64Size = static_cast<std::size_t>(kSmall ? 8 : 64) << 20;
const int kSmallEntries = kSmall ? 1000 : 10000;

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    fmt::print(stderr, "command failed: {}\n", command);
    std::abort();
  }
}

// Content like an installer's: stretches of random bytes (already compressed data) between
// stretches of text, taken from different places so deflate's 32 KiB window finds no long repeats.
void write_content(const fs::path& path, std::size_t size, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string random_block(8 << 20, '\0');
  for (std::size_t i = 0; i < random_block.size(); i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(&random_block[i], &v, 8);
  }
  std::string text;
  static const char* words[] = {"install", "package", "agent", "setup", "the", "of", "version",
                                "file",    "folder",  "step",  "value", "=",   "\n", "0x1F"};
  while (text.size() < (8u << 20)) {
    text += words[rng() % 14];
    text += ' ';
  }
  std::ofstream out(path, std::ios::binary);
  for (std::size_t written = 0; written < size;) {
    const std::string& from = (rng() % 2) != 0 ? random_block : text;
    const std::size_t n = std::min<std::size_t>(256 << 10, size - written);
    out.write(from.data() + rng() % (from.size() - n), static_cast<std::streamsize>(n));
    written += n;
  }
}

// An extractor to compare with: its name and its command for an archive and a target folder.
struct Reference {
  std::string name;
  std::string (*command)(const fs::path& archive, const fs::path& into);
};

const Reference kBsdtar{"bsdtar", [](const fs::path& a, const fs::path& d) {
                          return fmt::format("bsdtar -xf '{}' -C '{}'", a.string(), d.string());
                        }};
const Reference kUnzip{"unzip", [](const fs::path& a, const fs::path& d) {
                         return fmt::format("unzip -q -o '{}' -d '{}'", a.string(), d.string());
                       }};
const Reference kSevenZip{"7z", [](const fs::path& a, const fs::path& d) {
                            return fmt::format("7z x -y -bd '-o{}' '{}' >/dev/null", d.string(),
                                               a.string());
                          }};

// An archive in a folder of its own (our extraction writes beside the archive), plus a folder
// for each reference.
struct Fixture {
  quarn::testing::TempDir dir;
  fs::path ours = dir / "ours";
  fs::path archive = ours / "a.zip";
  std::uint64_t content_bytes = 0;
  std::uint64_t entries = 0;

  Fixture() { fs::create_directories(ours); }

  fs::path folder_of(const Reference& r) const { return dir / r.name; }

  void clear(const std::vector<Reference>& references) {
    for (const auto& e : fs::directory_iterator(ours)) {
      if (e.path() != archive) fs::remove_all(e.path());
    }
    for (const auto& r : references) {
      fs::remove_all(folder_of(r));
      fs::create_directories(folder_of(r));
    }
  }
};

Fixture& large() {
  static Fixture f;
  static const bool made = [] {
    const fs::path src = f.dir / "src";
    fs::create_directories(src);
    write_content(src / "payload.bin", kLargeSize, 1);
    run(fmt::format("cd '{}' && zip -q -6 '{}' payload.bin", src.string(), f.archive.string()));
    fs::remove_all(src);
    f.content_bytes = kLargeSize;
    f.entries = 1;
    return true;
  }();
  (void)made;
  return f;
}

Fixture& many() {
  static Fixture f;
  static const bool made = [] {
    const fs::path src = f.dir / "src";
    std::mt19937 rng(3);
    for (int i = 0; i < kSmallEntries; ++i) {
      const fs::path folder = src / fmt::format("folder{:03}", i % 100);
      fs::create_directories(folder);
      std::string body;
      const std::size_t n = 200 + rng() % 1800;
      while (body.size() < n) body += fmt::format("key{}=value{}\n", rng() % 1000, rng() % 97);
      std::ofstream(folder / fmt::format("file{:05}.txt", i), std::ios::binary) << body;
      f.content_bytes += body.size();
    }
    run(fmt::format("cd '{}' && zip -q -r -6 '{}' .", src.string(), f.archive.string()));
    fs::remove_all(src);
    f.entries = static_cast<std::uint64_t>(kSmallEntries);
    return true;
  }();
  (void)made;
  return f;
}

Fixture& deflate64() {
  static Fixture f;
  static const bool made = [] {
    const fs::path src = f.dir / "src";
    fs::create_directories(src);
    write_content(src / "payload.bin", kDeflate64Size, 2);
    run(fmt::format("cd '{}' && 7z a -tzip -mm=Deflate64 -mx=5 '{}' payload.bin >/dev/null",
                    src.string(), f.archive.string()));
    fs::remove_all(src);
    f.content_bytes = kDeflate64Size;
    f.entries = 1;
    return true;
  }();
  (void)made;
  return f;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Times our extraction as the benchmark's figure and each reference's beside it.
void compare(benchmark::State& state, Fixture& f, const std::vector<Reference>& references) {
  double ours = 0;
  std::vector<double> theirs(references.size(), 0.0);
  std::size_t turn = 0;
  for (auto _ : state) {
    f.clear(references);
    // Slot 0 is ours, slot i the reference i - 1; the first slot moves on each iteration.
    for (std::size_t k = 0; k <= references.size(); ++k) {
      const std::size_t slot = (turn + k) % (references.size() + 1);
      const auto start = Clock::now();
      if (slot == 0) {
        auto r = platform::archive::extract_zip(f.archive, f.ours);
        const double t = seconds_since(start);
        if (!r) {
          state.SkipWithError(r.error().display().c_str());
          return;
        }
        state.SetIterationTime(t);
        ours += t;
      } else {
        const Reference& ref = references[slot - 1];
        run(ref.command(f.archive, f.folder_of(ref)));
        theirs[slot - 1] += seconds_since(start);
      }
    }
    ++turn;
  }
  f.clear(references);
  const double n = static_cast<double>(state.iterations());
  state.counters["MB/s"] = static_cast<double>(f.content_bytes) * n / ours / 1e6;
  state.counters["entries/s"] = static_cast<double>(f.entries) * n / ours;
  for (std::size_t i = 0; i < references.size(); ++i) {
    const std::string& name = references[i].name;
    state.counters[name + "_MB/s"] = static_cast<double>(f.content_bytes) * n / theirs[i] / 1e6;
    state.counters[name + "_entries/s"] = static_cast<double>(f.entries) * n / theirs[i];
    state.counters["ratio_" + name] = theirs[i] / ours;
  }
  state.counters["archive_MB"] = static_cast<double>(fs::file_size(f.archive)) / 1e6;
}

void BM_ExtractLargeDeflate(benchmark::State& state) { compare(state, large(), {kBsdtar, kUnzip}); }
void BM_ExtractSmallEntries(benchmark::State& state) { compare(state, many(), {kBsdtar, kUnzip}); }
// libarchive has no Deflate64 decoder: bsdtar cannot take part.
void BM_ExtractDeflate64(benchmark::State& state) {
  compare(state, deflate64(), {kUnzip, kSevenZip});
}

BENCHMARK(BM_ExtractLargeDeflate)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExtractSmallEntries)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExtractDeflate64)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
