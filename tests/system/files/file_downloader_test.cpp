/*
 * Tests download_asset against a local HTTP server that returns canned replies. Each test goes
 * through the fixture's download, which blocks on a two-thread runtime until the coroutine
 * finishes. It then checks the returned path or error text, the names left in the asset folder,
 * the requests the server received and the captured log lines. file_matches_hash is tested on its
 * own at the end.
 */
#include "system/files/file_downloader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>

#include "core/crypto/hex.h"
#include "core/crypto/sha.h"
#include "core/runtime.h"
#include "net/http_client.h"
#include "support/core/small_tmpfs.h"
#include "support/core/temp_dir.h"
#include "support/logger/capture_logger.h"
#include "support/net/test_http_server.h"

namespace quarn::system::files {
namespace {

namespace fs = std::filesystem;
using quarn::testing::CaptureLogger;
using quarn::testing::ReceivedRequest;
using quarn::testing::Reply;
using quarn::testing::TempDir;
using quarn::testing::TestHttpServer;

// hex_encode gives lower-case digits; the tests derive the upper-case and mixed-case forms from
// this.
std::string sha256_hex(const std::string& data) {
  return core::crypto::hex_encode(core::crypto::sha256(data));
}

std::string upper(std::string s) {
  // The cast to unsigned char keeps std::toupper away from negative char values, which would be
  // undefined.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A runtime, a download client bound to it and a fresh destination folder.
class DownloaderTest : public ::testing::Test {
 protected:
  // Every download goes to dir_/assets under the label "label-x", which the log checks look for.
  core::Result<fs::path> download(const std::string& url, const std::string& file_name,
                                  const std::string& hash) {
    return runtime_.block_on(
        download_asset(*client_, url, file_name, dir_.path() / "assets", hash, "label-x"));
  }

  core::Runtime runtime_{2};
  std::optional<net::HttpClient> client_ = [] {
    net::HttpClientConfig config;
    // The 20 s timeout keeps a request that hangs from stalling a test forever.
    config.timeout = std::chrono::seconds(20);
    auto c = net::HttpClient::build(std::move(config));
    return std::optional<net::HttpClient>(std::move(*c));
  }();
  TempDir dir_;
  CaptureLogger log_;

 public:
  // Releases the client while log_ and dir_ still exist; destroying members alone would release it
  // only after both are gone.
  ~DownloaderTest() override { client_.reset(); }
};

TEST_F(DownloaderTest, StreamsToDiskAndAcceptsTheDigestInAnyLetterCase) {
  // Larger than the pieces in flight, so the body reader's buffers take several turns.
  std::string body(9 * 1024 * 1024 + 17, 'q');
  // A marker byte every 4099 bytes (byte 4099 becomes 1, byte 8198 becomes 2) makes a misplaced or
  // dropped piece change the digest.
  for (std::size_t i = 0; i < body.size(); i += 4099) body[i] = static_cast<char>(i / 4099);
  TestHttpServer server(
      [&](const ReceivedRequest&) { return quarn::testing::http_reply(200, body); });
  const std::string lower = sha256_hex(body);
  std::string mixed = lower;
  // Only letters at even positions change; digits stay the same.
  for (std::size_t i = 0; i < mixed.size(); i += 2)
    mixed[i] = static_cast<char>(std::toupper(mixed[i]));
  for (const std::string& hash : {lower, upper(lower), mixed}) {
    SCOPED_TRACE(hash);
    // Without this removal, the second and third rounds would find a matching f.bin and make no
    // request.
    fs::remove_all(dir_.path() / "assets");
    log_.clear();
    auto path = download(server.url("/f.bin"), "f.bin", hash);
    ASSERT_TRUE(path) << path.error().display();
    EXPECT_EQ(*path, dir_.path() / "assets" / "f.bin");
    EXPECT_EQ(quarn::testing::read_file(*path), body);
    EXPECT_TRUE(log_.contains(logger::Level::Info, "'f.bin' download took "));
    EXPECT_TRUE(log_.contains(logger::Level::Info, ". label-x"));
  }
  for (const auto& r : server.requests()) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target, "/f.bin");
    // With no Range header, every attempt asks for the whole body from byte 0.
    EXPECT_EQ(net::find_header(r.headers, "Range"), nullptr);
  }
}

TEST_F(DownloaderTest, PresentFileWithTheRightDigestIsKeptWithoutARequest) {
  // A 500 reply would fail the download, so success here proves no request was made.
  TestHttpServer server([](const ReceivedRequest&) { return quarn::testing::http_reply(500, ""); });
  fs::create_directories(dir_.path() / "assets");
  quarn::testing::write_file(dir_.path() / "assets" / "f.bin", "present");
  auto path = download(server.url("/f.bin"), "f.bin", upper(sha256_hex("present")));
  ASSERT_TRUE(path) << path.error().display();
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(log_.contains("download took"));
  EXPECT_TRUE(log_.contains(logger::Level::Debug,
                            "'f.bin': file already exists, skipping download. label-x"));
}

TEST_F(DownloaderTest, PresentFileWithAnotherDigestIsReplacedAndLeftAloneOnARefusal) {
  fs::create_directories(dir_.path() / "assets");
  const fs::path file = dir_.path() / "assets" / "f.bin";
  // The stale content is longer than the new body, so an overwrite in place that kept a tail would
  // show up.
  quarn::testing::write_file(file, "stale content that is longer than the new one");
  {
    TestHttpServer server(
        [](const ReceivedRequest&) { return quarn::testing::http_reply(200, "new"); });
    auto path = download(server.url("/f.bin"), "f.bin", sha256_hex("new"));
    ASSERT_TRUE(path) << path.error().display();
    EXPECT_EQ(quarn::testing::read_file(file), "new");
  }
  // "old" does not match the digest of "new", so a request is made; after the 404 the old file
  // must be left unchanged.
  quarn::testing::write_file(file, "old");
  TestHttpServer missing(
      [](const ReceivedRequest&) { return quarn::testing::http_reply(404, "nope"); });
  auto refused = download(missing.url("/f.bin"), "f.bin", sha256_hex("new"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "'f.bin': there was an error processing your request, statusCode: 404 Not Found");
  EXPECT_EQ(quarn::testing::read_file(file), "old");
  // An HTTP status failure is final, unlike the transport failures below.
  EXPECT_EQ(missing.requests().size(), 1u);  // not retried
  EXPECT_TRUE(
      log_.contains(logger::Level::Error, "label-x: 'f.bin': there was an error processing"));
  EXPECT_TRUE(log_.contains(logger::Level::Error, "'f.bin' download failed, it took "));
}

TEST_F(DownloaderTest, EmptyHashFailsAtOnceWithoutARequest) {
  TestHttpServer server(
      [](const ReceivedRequest&) { return quarn::testing::http_reply(200, "x"); });
  const std::string url = server.url("/f.bin");
  auto result = download(url, "f.bin", "");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "'f.bin': asset must have a hash");
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(
      log_.contains(logger::Level::Error, "'f.bin': hash missing for '" + url + "'. label-x"));
}

// The names in the download folder, sorted.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  // directory_iterator throws when the folder is missing, so these tests also show that the asset
  // folder is created even when a download fails.
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(DownloaderTest, DigestMismatchLeavesNoFileAndIsNotRetried) {
  TestHttpServer server(
      [](const ReceivedRequest&) { return quarn::testing::http_reply(200, "body"); });
  // A trailing blank is not trimmed: the digest can never match.
  auto result = download(server.url("/f.bin"), "f.bin", sha256_hex("body") + " ");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "'f.bin': file does not match asset hash");
  // An unverified body never carries the final name, and its temporary file is gone.
  EXPECT_EQ(names_in(dir_.path() / "assets"), std::vector<std::string>{});
  EXPECT_EQ(server.requests().size(), 1u);
}

// A link planted at the final name (matching digest or not) is replaced by the verified file; its
// target is neither written nor handed back.
TEST_F(DownloaderTest, ALinkAtTheFinalNameIsReplacedNeverWrittenThrough) {
  // One target matches the digest and one does not; both must end the same way.
  for (const std::string target_content : {"body", "someone else's file"}) {
    SCOPED_TRACE(target_content);
    const fs::path assets = dir_.path() / "assets";
    fs::remove_all(assets);
    fs::create_directories(assets);
    const fs::path target = dir_.path() / "target";
    quarn::testing::write_file(target, target_content);
    fs::create_symlink(target, assets / "f.bin");
    TestHttpServer server(
        [](const ReceivedRequest&) { return quarn::testing::http_reply(200, "body"); });
    auto path = download(server.url("/f.bin"), "f.bin", sha256_hex("body"));
    ASSERT_TRUE(path) << path.error().display();
    EXPECT_EQ(*path, assets / "f.bin");
    // The link itself is replaced, not followed.
    EXPECT_FALSE(fs::is_symlink(*path));
    EXPECT_EQ(quarn::testing::read_file(*path), "body");
    EXPECT_EQ(quarn::testing::read_file(target), target_content);
    EXPECT_EQ(names_in(assets), std::vector<std::string>{"f.bin"});
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

TEST_F(DownloaderTest, TransportFailuresAreTriedThreeTimesThenGivenUp) {
  struct Case {
    std::string name;
    std::string url;
  };
  // The URL names a port nothing listens on, so the connection is refused.
  const std::string refused =
      "http://127.0.0.1:" + std::to_string(quarn::testing::unused_port()) + "/f.bin";
  // "http//" lacks its colon, so the URL cannot be parsed.
  for (const Case& c : {Case{"refused", refused}, Case{"invalid", "http//not a url"}}) {
    SCOPED_TRACE(c.name);
    log_.clear();
    auto result = download(c.url, "f.bin", sha256_hex("x"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "Download retries exhausted for f.bin");
    // "Get '" is logged once per attempt, three times in all.
    EXPECT_EQ(log_.count("Get '"), 3u);
    for (int i = 1; i <= 3; ++i) {
      EXPECT_TRUE(
          log_.contains(logger::Level::Debug,
                        "'f.bin' download attemp " + std::to_string(i) + "/3 failed, it took "));
    }
    // The final "download failed" line belongs to the HTTP status path; exhausted retries end
    // without it.
    EXPECT_FALSE(log_.contains("download failed"));
  }
}

TEST_F(DownloaderTest, BodyCutShortIsRetriedFromTheStart) {
  const std::string body(200000, 'b');
  // The counter is atomic because the handler runs on the server's thread.
  std::atomic<int> calls{0};
  TestHttpServer server([&](const ReceivedRequest&) {
    // The first answer promises the whole body and stops after a part of it.
    if (calls++ == 0) {
      Reply r = quarn::testing::http_reply(200, body);
      // Cutting 150000 bytes from the raw reply leaves the headers and under 50000 body bytes,
      // while Content-Length still promises 200000.
      r.raw.resize(r.raw.size() - 150000);
      // Closing the connection lets the client see an early end instead of waiting until it times
      // out.
      r.after = Reply::After::Close;
      return r;
    }
    return quarn::testing::http_reply(200, body);
  });
  auto path = download(server.url("/f.bin"), "f.bin", sha256_hex(body));
  ASSERT_TRUE(path) << path.error().display();
  EXPECT_EQ(quarn::testing::read_file(*path), body);
  EXPECT_EQ(calls.load(), 2);
  EXPECT_TRUE(log_.contains(logger::Level::Error,
                            "'f.bin': failed to stream chunk of response. label-x: "));
  EXPECT_TRUE(log_.contains(logger::Level::Debug, "'f.bin' download attemp 1/3 failed"));
}

TEST_F(DownloaderTest, NoPartialFileRemainsWhenEveryAttemptIsCutShort) {
  const std::string body(100000, 'c');
  TestHttpServer server([&](const ReceivedRequest&) {
    Reply r = quarn::testing::http_reply(200, body);
    // Each attempt delivers about 40000 of the 100000 promised bytes, so all three attempts fail.
    r.raw.resize(r.raw.size() - 60000);
    r.after = Reply::After::Close;
    return r;
  });
  auto result = download(server.url("/f.bin"), "f.bin", sha256_hex(body));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "Download retries exhausted for f.bin");
  EXPECT_EQ(server.requests().size(), 3u);
  // The partial files of all three attempts are gone.
  EXPECT_EQ(names_in(dir_.path() / "assets"), std::vector<std::string>{});
}

TEST_F(DownloaderTest, FolderPartsOfTheNameBecomeSubfoldersButMayNotLeaveTheFolder) {
  TestHttpServer server(
      [](const ReceivedRequest&) { return quarn::testing::http_reply(200, "n"); });
  auto nested = download(server.url("/n"), "sub/deeper/n.txt", sha256_hex("n"));
  ASSERT_TRUE(nested) << nested.error().display();
  EXPECT_EQ(quarn::testing::read_file(dir_.path() / "assets" / "sub" / "deeper" / "n.txt"), "n");

  // Three ways out of the folder: a parent step, a climb after a descent, and an absolute path.
  for (const std::string name : {"../escaped.txt", "sub/../../escaped.txt", "/tmp/escaped.txt"}) {
    SCOPED_TRACE(name);
    auto refused = download(server.url("/n"), name, sha256_hex("n"));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().display().find("must stay inside the download folder"),
              std::string::npos);
  }
  // Names that escape the folder are refused before any request; only the nested download reached
  // the server.
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_FALSE(fs::exists(dir_.path() / "escaped.txt"));
}

TEST_F(DownloaderTest, FileThatCannotBeCreatedIsAnError) {
  TestHttpServer server(
      [](const ReceivedRequest&) { return quarn::testing::http_reply(200, "z"); });
  // A folder stands where the file should go.
  fs::create_directories(dir_.path() / "assets" / "f.bin");
  auto result = download(server.url("/f.bin"), "f.bin", sha256_hex("z"));
  ASSERT_FALSE(result);
  // The body is fetched and only the final move fails, so one request is made.
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(log_.contains(logger::Level::Error, "'f.bin': failed to move the download to '"));
  EXPECT_EQ(names_in(dir_.path() / "assets"), std::vector<std::string>{"f.bin"});
}

// Downloads onto a volume of 80 MiB, of which 64 MiB are kept free for the store and the log.
TEST_F(DownloaderTest, ABodyThatWouldEatIntoTheKeptFreeSpaceIsStoppedAndLeavesNothing) {
  // A small volume makes the free-space check reachable; the test is skipped where it cannot be
  // mounted.
  quarn::testing::SmallTmpfs volume("80m");
  if (!volume.mounted()) GTEST_SKIP() << volume.why_not();
  // 64 MiB, which is 67108864 bytes.
  constexpr std::uint64_t kKept = 64u << 20;
  // 40 MiB of chunks of 1 MiB, then never an end: more than the 16 MiB the volume can spare.
  std::string endless = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // The hex chunk size 100000 is 1048576 bytes, one MiB per chunk.
  for (int i = 0; i < 40; ++i) endless += "100000\r\n" + std::string(1 << 20, 'e') + "\r\n";
  struct Case {
    const char* label;
    std::string raw;
    std::string error;  // the start of the error
  } cases[] = {
      {"an announced length past the spare space",
       "HTTP/1.1 200 OK\r\nContent-Length: 33554432\r\n\r\n" + std::string(1 << 20, 'a'),
       "'f.bin': download stopped: not enough free space: 33554432 more bytes would leave less "
       "than the 67108864 bytes kept free for the agent's store and log ("},
      {"an endless chunked body", endless, "'f.bin': download stopped: not enough free space: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    log_.clear();
    TestHttpServer server([&](const ReceivedRequest&) {
      // Hang keeps the connection open after the reply, so the download has to stop on its own
      // rather than at the end of the body.
      return Reply{c.raw, std::chrono::milliseconds(0), Reply::After::Hang};
    });
    const fs::path assets = volume.path() / "assets";
    // Called directly because the asset folder must sit on the small volume, not under dir_.
    auto result = runtime_.block_on(
        download_asset(*client_, server.url("/f.bin"), "f.bin", assets, sha256_hex("x"), "l"));
    ASSERT_FALSE(result);
    // A starts-with test, because the end of the message holds free-space figures that vary.
    EXPECT_EQ(result.error().display().rfind(c.error, 0), 0u) << result.error().display();
    EXPECT_EQ(server.requests().size(), 1u);  // not retried
    EXPECT_EQ(names_in(assets), std::vector<std::string>{});
    // The kept free space is still available, so nothing partial stays on the volume.
    EXPECT_GE(volume.available(), kKept);
    EXPECT_TRUE(log_.contains(logger::Level::Error,
                              "'f.bin': download stopped, the disk is nearly full. l: "));
  }
}

TEST(FileMatchesHashTest, ComparesInUpperCaseAndReportsUnreadableFiles) {
  TempDir dir;
  quarn::testing::write_file(dir / "a", "abc");
  const std::string digest = sha256_hex("abc");
  EXPECT_TRUE(*file_matches_hash(dir / "a", digest));
  EXPECT_TRUE(*file_matches_hash(dir / "a", upper(digest)));
  EXPECT_FALSE(*file_matches_hash(dir / "a", sha256_hex("abd")));
  // A missing file gives an error result, which converts to false; a mismatch gives a successful
  // false.
  EXPECT_FALSE(file_matches_hash(dir / "missing", digest));
}

}  // namespace
}  // namespace quarn::system::files
