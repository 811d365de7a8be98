// The websocket job: its frames byte for byte, the life line, which endings are clean, the bound
// on control frames waiting to be handed on, the session against an in-process websocket peer
// (heartbeats, the receive time-out, pings and pongs handed on as they arrive, close and binary
// frames, the channel error, the renewal that writes every queued frame first, migration
// completion, the commit of a new connection configuration, the activity started first), and the
// keep-alive loop's reactions to failed connections (delays, rollback of a migration, a stored
// configuration tried once, the restart) with an injected clock, random source and wait.

#include "jobs/socket_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "client/backend/dorvale_client.h"
#include "core/crypto/device_keypair.h"
#include "core/crypto/hex.h"
#include "core/crypto/sha.h"
#include "jobs/keep_alive.h"
#include "jobs/socket_receiver.h"
#include "store/commands/settings_commands.h"
#include "store/db/db_pool.h"
#include "store/db/settings_db.h"
#include "support/core/scripted_random.h"
#include "support/core/temp_dir.h"
#include "support/logger/capture_logger.h"
#include "support/net/test_http_server.h"
#include "support/store/temp_database.h"

namespace quarn::jobs {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using quarn::testing::CaptureLogger;
using quarn::testing::ScriptedRandom;
using quarn::testing::TempDatabase;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
constexpr auto kNothrow = asio::as_tuple(asio::use_awaitable);
constexpr const char* kDevice = "dvc_00112233445566778899aabbccddeeff";

void rethrow(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

// ---- frames and life line --------------------------------------------------------------------

TEST(SocketFrames, JoinAndHeartbeatByteForByte) {
  EXPECT_EQ(join_frame("dvc_1"),
            R"({"event":"phx_join","payload":"","ref":"device1","topic":"device:dvc_1"})");
  EXPECT_EQ(heartbeat_frame("dvc_1"),
            R"({"event":"heartbeat","payload":{},"ref":null,"topic":"device:dvc_1"})");
}

TEST(MaxOpenDuration, SettingIsClampedAndAbsentDrawsAnHourToTwo) {
  struct Case {
    std::optional<std::uint64_t> setting;
    std::uint64_t drawn;
    std::chrono::seconds expected;
  } cases[] = {
      {0, 0, 120s},
      {100'000, 0, 14'400s},
      {500, 0, 500s},
      {std::nullopt, 0, 3600s},
      {std::nullopt, 10'000, 7199s},
      {std::nullopt, 42, 3642s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting ? std::to_string(*c.setting) : "absent");
    ScriptedRandom rng(c.drawn);
    EXPECT_EQ(max_open_duration(c.setting, rng), c.expected);
    if (!c.setting) {
      EXPECT_EQ(rng.bounds, std::vector<std::uint64_t>{3600});
    }
  }
}

// ---- a session's parts -----------------------------------------------------------------------

TEST(SessionOutcome, OnlyTheLifeLineAndAReceiverWithoutErrorAreClean) {
  // A clean ending reconnects within seconds, any other waits a minute or more.
  struct Case {
    SessionEnding ending;
    std::optional<std::string> receiver_error;
    bool clean;
    const char* debug;
  } cases[] = {
      {SessionEnding::MaxOpenDuration, std::nullopt, true, "Ok(())"},
      {SessionEnding::Receiver, std::nullopt, true, "Ok(())"},
      {SessionEnding::Receiver, "Error in socket: x", false, "Err(\"Error in socket: x\")"},
      {SessionEnding::Receiver, "proxy http://user:secret@10.0.0.1:3128", false,
       "Err(\"proxy http://***@10.0.0.1:3128\")"},
      {SessionEnding::Heartbeat, std::nullopt, false, "Ok(())"},
      {SessionEnding::Sender, std::nullopt, false, "Ok(())"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug);
    SessionOutcome outcome{c.ending, c.receiver_error};
    EXPECT_EQ(outcome.clean(), c.clean);
    EXPECT_EQ(outcome.receiver_debug(), c.debug);
  }
}

TEST(ControlFrames, AFloodDuringOneReadKeepsTheNewest256InOrder) {
  ControlFrames control;
  control.last_traffic = std::chrono::steady_clock::time_point{};
  for (int i = 0; i < 300; ++i) control.push("ping " + std::to_string(i));
  ASSERT_EQ(control.payloads.size(), ControlFrames::kMaxQueued);
  EXPECT_EQ(control.payloads.front(), "ping 44");
  EXPECT_EQ(control.payloads.back(), "ping 299");
  EXPECT_TRUE(std::is_sorted(control.payloads.begin(), control.payloads.end(),
                             [](const std::string& a, const std::string& b) {
                               return std::stoi(a.substr(5)) < std::stoi(b.substr(5));
                             }));
  EXPECT_GT(control.last_traffic, std::chrono::steady_clock::time_point{})
      << "a control frame counts as traffic for the receive time-out";
}

// ---- an in-process websocket peer (the backend's side of a session) --------------------------

class WsPeer {
 public:
  struct Frame {
    std::string text;
    std::chrono::steady_clock::time_point at;
  };

  // `read_delay`: the peer starts reading only that long after the upgrade, so the agent's
  // writes back up once the socket buffers are full.
  explicit WsPeer(std::chrono::milliseconds read_delay = 0ms) : read_delay_(read_delay) {
    asio::co_spawn(ioc_, serve(), rethrow);
    thread_ = std::thread([this] {
      ioc_.run();
      stopped_.set_value();
    });
  }
  // Closes the channel, the acceptor and the connection on the peer's own thread, so every
  // coroutine of the peer ends and frees its frame; stopping the loop instead would leave them
  // suspended for good.
  ~WsPeer() {
    asio::post(ioc_, [this] {
      commands_.close();
      error_code ignored;
      acceptor_.close(ignored);
      if (ws_) beast::get_lowest_layer(*ws_).close(ignored);
    });
    if (stopped_.get_future().wait_for(10s) != std::future_status::ready) ioc_.stop();
    thread_.join();
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  // Actions carried out in order once the agent is connected, each after its delay.
  void send_text(std::string text, std::chrono::milliseconds after = 0ms) {
    push({Kind::Text, std::move(text), 0, after});
  }
  void send_binary(std::string bytes, std::chrono::milliseconds after = 0ms) {
    push({Kind::Binary, std::move(bytes), 0, after});
  }
  void close(std::uint16_t code, std::string reason, std::chrono::milliseconds after = 0ms) {
    push({Kind::Close, std::move(reason), code, after});
  }
  // Closes once `frames` frames of the agent have arrived, so no write of the agent's is under
  // way when the close frame goes out.
  void close_after_receiving(std::size_t frames, std::uint16_t code, std::string reason) {
    push({Kind::Close, std::move(reason), code, 0ms, frames});
  }
  void ping(std::string payload, std::chrono::milliseconds after = 0ms) {
    push({Kind::Ping, std::move(payload), 0, after});
  }
  void pong(std::string payload, std::chrono::milliseconds after = 0ms) {
    push({Kind::Pong, std::move(payload), 0, after});
  }

  std::vector<Frame> received() const {
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& f : received()) out.push_back(f.text);
    return out;
  }
  // True once the agent's connection has ended (dropped or closed).
  bool ended() const {
    std::lock_guard<std::mutex> lock(mu_);
    return ended_;
  }

 private:
  enum class Kind { Text, Binary, Close, Ping, Pong };
  struct Command {
    Kind kind;
    std::string data;
    std::uint16_t code;
    std::chrono::milliseconds after;
    std::size_t after_frames = 0;
  };

  void push(Command c) { (void)commands_.try_send(error_code{}, std::move(c)); }
  // At least `frames` frames read, or the connection has ended (nothing more will come).
  bool arrived(std::size_t frames) const {
    std::lock_guard<std::mutex> lock(mu_);
    return received_.size() >= frames || ended_;
  }

  asio::awaitable<void> serve() {
    auto [aec, socket] = co_await acceptor_.async_accept(kNothrow);
    if (aec) co_return;
    ws_.emplace(std::move(socket));
    auto [hec] = co_await ws_->async_accept(kNothrow);
    if (hec) co_return;
    asio::co_spawn(ioc_, write_commands(), rethrow);
    asio::steady_timer pause(ioc_, read_delay_);
    co_await pause.async_wait(kNothrow);
    for (;;) {
      beast::flat_buffer buffer;
      auto [rec, n] = co_await ws_->async_read(buffer, kNothrow);
      std::lock_guard<std::mutex> lock(mu_);
      if (rec) {
        ended_ = true;
        co_return;
      }
      received_.push_back(
          {beast::buffers_to_string(buffer.data()), std::chrono::steady_clock::now()});
    }
  }

  asio::awaitable<void> write_commands() {
    asio::steady_timer timer(ioc_);
    for (;;) {
      auto [ec, c] = co_await commands_.async_receive(kNothrow);
      if (ec) co_return;
      timer.expires_after(c.after);
      co_await timer.async_wait(kNothrow);
      while (!arrived(c.after_frames)) {
        timer.expires_after(1ms);
        auto [tec] = co_await timer.async_wait(kNothrow);
        if (tec) co_return;
      }
      if (c.kind == Kind::Close) {
        websocket::close_reason reason;
        reason.code = c.code;
        reason.reason = c.data;
        co_await ws_->async_close(reason, kNothrow);  // the peer may already be gone
        co_return;
      }
      if (c.kind == Kind::Ping || c.kind == Kind::Pong) {
        websocket::ping_data payload(c.data.c_str());
        auto [pec] = c.kind == Kind::Ping ? co_await ws_->async_ping(payload, kNothrow)
                                          : co_await ws_->async_pong(payload, kNothrow);
        if (pec) co_return;
        continue;
      }
      ws_->text(c.kind == Kind::Text);
      auto [wec, n] = co_await ws_->async_write(asio::buffer(c.data), kNothrow);
      if (wec) co_return;
    }
  }

  std::chrono::milliseconds read_delay_;
  asio::io_context ioc_;
  tcp::acceptor acceptor_{ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  asio::experimental::concurrent_channel<void(error_code, Command)> commands_{ioc_, 64};
  std::optional<websocket::stream<tcp::socket>> ws_;
  mutable std::mutex mu_;
  std::vector<Frame> received_;
  bool ended_ = false;
  std::promise<void> stopped_;
  std::thread thread_;
};

// ---- session ---------------------------------------------------------------------------------

struct SessionRun {
  SessionTiming timing{40ms, 2s};
  std::chrono::nanoseconds max_open = 10s;
  bool new_connection_config = false;
  MessageHandler handler = log_socket_message;
  core::RandomSource* rng = nullptr;
  bool queue_closed_at_start = false;
};

struct SessionResult {
  SessionOutcome outcome;
  std::optional<core::Status> put_after_end;  // a put on a sending end kept past the session
};

class SocketJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set("device_id", kDevice);
    set("device_keypair_pem", keypair_text_);
  }
  void set(const std::string& key, const std::string& value) {
    ASSERT_TRUE(store::db::settings_db::set(key, value).ok()) << key;
  }
  std::shared_ptr<client::backend::DorvaleClient> client() {
    if (!client_) client_ = client::backend::DorvaleClient::create();
    return client_;
  }

  SessionResult run_session(WsPeer& peer, SessionRun run) {
    return rt_.block_on([](std::uint16_t port, SessionRun r,
                           std::shared_ptr<client::backend::DorvaleClient> c,
                           std::string device) -> core::Task<SessionResult> {
      auto ex = co_await asio::this_coro::executor;
      tcp::socket socket(ex);
      co_await socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                    asio::use_awaitable);
      auto ws = std::make_unique<client::websocket::WebSocket>(
          net::AnyStream::from_tcp(std::move(socket)));
      co_await ws->async_handshake("127.0.0.1", "/", asio::use_awaitable);
      auto queue = client::websocket::OutgoingQueue::make(ex);
      if (r.queue_closed_at_start) queue.receiver.close();
      client::websocket::OutgoingSender kept = queue.sender;
      auto downloads = core::make_queue<std::vector<quarn::model::Task>>(ex);
      SessionInputs inputs{
          std::move(ws),
          std::move(queue.receiver),
          device,
          MessageContext{c, queue.sender, core::BroadcastSender<std::string>(ex, 64),
                         downloads.first, core::Semaphore::create(ex, 2)},
          r.new_connection_config,
          r.max_open,
          r.handler,
          r.timing,
          r.rng};
      SessionResult result;
      auto session = socket_session_loop(std::move(inputs));
      result.outcome = co_await std::move(session);
      std::string late = "late";
      result.put_after_end = co_await kept.put(std::move(late));
      co_return result;
    }(peer.port(), std::move(run), client(), kDevice));
  }

  core::Runtime rt_{2};
  TempDatabase db_;
  std::string keypair_text_ = store::db::generate_keypair_pem();
  std::shared_ptr<client::backend::DorvaleClient> client_;
};

// A handler that records every text and answers with `answer`.
MessageHandler recording(std::vector<std::string>& seen,
                         std::function<HandlerOutcome(const std::string&)> answer = nullptr) {
  return [&seen, answer](std::string text, MessageContext&) -> core::Task<HandlerOutcome> {
    seen.push_back(text);
    co_return answer ? answer(text) : HandlerOutcome::go_on();
  };
}

TEST_F(SocketJobTest, HeartbeatsGoOutAtOnceAndThenEveryIntervalUntilTheLifeLine) {
  WsPeer peer;
  SessionRun run;
  run.timing = {300ms, 5s};
  run.max_open = 1050ms;
  (void)client();  // built beforehand: it reads the CA files
  const auto start = std::chrono::steady_clock::now();
  auto result = run_session(peer, run);
  EXPECT_EQ(result.outcome.ending, SessionEnding::MaxOpenDuration);
  EXPECT_TRUE(result.outcome.clean());
  // At 0, 300, 600 and 900 ms: a first heartbeat that waited an interval would make it three.
  auto frames = peer.received();
  ASSERT_GE(frames.size(), 4u);
  ASSERT_LE(frames.size(), 5u);
  EXPECT_LT(frames[0].at - start, 250ms) << "the first heartbeat is queued as the session starts";
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].text, heartbeat_frame(kDevice));
    if (i > 0) {
      EXPECT_GE(frames[i].at - frames[i - 1].at, 290ms);
    }
  }
  // The queue closed with the session.
  ASSERT_TRUE(result.put_after_end.has_value());
  EXPECT_EQ(result.put_after_end->error().message(), "channel closed");
}

TEST_F(SocketJobTest, ASilentBackendEndsTheSessionCleanlyAtTheReceiveTimeout) {
  WsPeer peer;
  SessionRun run;
  run.timing = {40ms, 300ms};
  CaptureLogger logs;
  auto result = run_session(peer, run);
  EXPECT_EQ(result.outcome.ending, SessionEnding::Receiver);
  EXPECT_TRUE(result.outcome.clean());
  EXPECT_EQ(result.outcome.receiver_debug(), "Ok(())");
  EXPECT_TRUE(logs.contains(logger::Level::Warn, "Message receiver, timeout elapsed"));
  EXPECT_GE(peer.received().size(), 4u) << "heartbeats kept being written meanwhile";
}

// Pings and pongs are frames like the others: handed to the handler in arrival order (before
// the message that follows them), and traffic that keeps a session alive past the receive
// time-out. A payload that is not UTF-8 ends the session.
TEST_F(SocketJobTest, PingsAndPongsAreHandledAndKeepTheSessionAlive) {
  WsPeer peer;
  std::vector<std::string> expected;
  for (int i = 0; i < 8; ++i) {
    peer.ping("p" + std::to_string(i), 100ms);
    expected.push_back("p" + std::to_string(i));
  }
  peer.pong("unsolicited", 100ms);
  peer.send_text("after the pings", 100ms);
  expected.push_back("unsolicited");
  expected.push_back("after the pings");
  peer.ping(std::string("\xff", 1), 100ms);
  peer.close(1000, "never handled", 10ms);
  std::vector<std::string> seen;
  SessionRun run;
  run.timing = {5s, 300ms};
  run.handler = recording(seen);
  CaptureLogger logs;
  const auto start = std::chrono::steady_clock::now();
  auto result = run_session(peer, run);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms) << "alive past three time-outs";
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(result.outcome.ending, SessionEnding::Receiver);
  EXPECT_TRUE(result.outcome.clean());
  EXPECT_FALSE(logs.contains(logger::Level::Warn, "Message receiver, timeout elapsed"));
  EXPECT_TRUE(logs.contains(logger::Level::Error, "Message receiver, into_text: "));
}

// Pings with no data frame after them are handed on as they arrive, each followed by the steps
// after a handled frame (here the completion of a pending migration).
TEST_F(SocketJobTest, PingsAloneAreHandedOnAsTheyArrive) {
  const struct {
    const char* name;
    int pings;
    std::chrono::milliseconds gap, receive_timeout, max_open;
    SessionEnding ending;
    const char* warning;
  } cases[] = {
      {"five pings 300 ms apart in a 3 s session", 5, 300ms, 5s, 3s, SessionEnding::MaxOpenDuration,
       nullptr},
      {"one ping, then silence", 1, 0ms, 600ms, 10s, SessionEnding::Receiver,
       "Message receiver, timeout elapsed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set("device_id", kDevice);
    set("new_device_id", "dvc_new");
    WsPeer peer;
    std::vector<std::string> expected;
    for (int i = 0; i < c.pings; ++i) {
      expected.push_back("p" + std::to_string(i));
      peer.ping(expected.back(), i == 0 ? 0ms : c.gap);
    }
    std::vector<std::string> seen;
    SessionRun run;
    run.timing = {10s, c.receive_timeout};
    run.max_open = c.max_open;
    run.handler = recording(seen);
    CaptureLogger logs;
    auto result = run_session(peer, run);
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(result.outcome.ending, c.ending);
    EXPECT_TRUE(result.outcome.clean());
    if (c.warning) {
      EXPECT_TRUE(logs.contains(logger::Level::Warn, c.warning));
    }
    EXPECT_EQ(store::db::settings_db::get("device_id"), "dvc_new");
    EXPECT_FALSE(store::db::settings_db::get("new_device_id"));
  }
}

// The activities start in turn from one that the random source picks, so that none is always
// the first to run. On a queue closed before the start every activity but the life line ends at
// its first step, so the first started ends the session; the life line, when first, waits and
// the heartbeat, next in turn, ends it.
TEST_F(SocketJobTest, TheActivitiesStartFromARandomlyChosenOne) {
  const SessionEnding expected[] = {SessionEnding::Heartbeat, SessionEnding::Sender,
                                    SessionEnding::Receiver, SessionEnding::Heartbeat};
  for (std::uint64_t first = 0; first < 4; ++first) {
    SCOPED_TRACE(first);
    WsPeer peer;
    ScriptedRandom rng(first);
    SessionRun run;
    run.rng = &rng;
    run.queue_closed_at_start = true;
    auto result = run_session(peer, run);
    EXPECT_EQ(result.outcome.ending, expected[first]);
    EXPECT_EQ(rng.bounds, std::vector<std::uint64_t>{4});
  }
}

TEST_F(SocketJobTest, FramesAreHandledInOrderAndACloseFrameGivesItsReason) {
  for (const std::string reason : {"bye", ""}) {
    SCOPED_TRACE(reason);
    WsPeer peer;
    peer.send_text("first");
    peer.send_binary("second, binary");
    // After the agent's first heartbeat, its only write here: a write failing on the closed
    // stream would end the session by the sender instead.
    peer.close_after_receiving(1, 4001, reason);
    std::vector<std::string> seen;
    SessionRun run;
    run.timing = {30s, 30s};
    run.max_open = 60s;
    run.handler = recording(seen);
    CaptureLogger logs;
    auto result = run_session(peer, run);
    EXPECT_EQ(seen, (std::vector<std::string>{"first", "second, binary", reason}));
    EXPECT_EQ(result.outcome.ending, SessionEnding::Receiver);
    EXPECT_TRUE(result.outcome.clean());
    EXPECT_TRUE(logs.contains(logger::Level::Warn, "Message receiver, nothing in the stream"));
  }
}

TEST_F(SocketJobTest, ABinaryFrameThatIsNotUtf8EndsTheSessionCleanly) {
  WsPeer peer;
  peer.send_binary(std::string("\xff\xfe", 2));
  peer.send_text("never handled", 100ms);
  std::vector<std::string> seen;
  SessionRun run;
  run.handler = recording(seen);
  CaptureLogger logs;
  auto result = run_session(peer, run);
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(result.outcome.ending, SessionEnding::Receiver);
  EXPECT_TRUE(result.outcome.clean());
  EXPECT_TRUE(logs.contains(logger::Level::Error, "Message receiver, into_text: "));
}

TEST_F(SocketJobTest, AChannelErrorEndsTheSessionAsAFailure) {
  WsPeer peer;
  peer.send_text("ok frame");
  peer.send_text(R"({"event":"phx_reply","payload":{"status":"error"}})");
  std::vector<std::string> seen;
  SessionRun run;
  run.handler = recording(seen, [](const std::string& text) {
    if (text.find("error") != std::string::npos)
      return HandlerOutcome::error("Error in socket: " + text);
    return HandlerOutcome::go_on();
  });
  CaptureLogger logs;
  auto result = run_session(peer, run);
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ(result.outcome.ending, SessionEnding::Receiver);
  EXPECT_FALSE(result.outcome.clean());
  EXPECT_EQ(result.outcome.receiver_debug(),
            R"(Err("Error in socket: {"event":"phx_reply","payload":{"status":"error"}}"))");
  EXPECT_TRUE(logs.contains(logger::Level::Error, "Message receiver, Error in socket: {"));
}

TEST_F(SocketJobTest, ARenewalWritesEveryQueuedFrameBeforeTheSessionEnds) {
  // 40 frames of 256 KiB and a peer that reads late: most frames are still queued when the
  // handler returns.
  const std::size_t size = 256 * 1024;
  WsPeer peer(300ms);
  peer.send_text("set_settings");
  SessionRun run;
  run.timing = {10s, 5s};  // one heartbeat, at the start
  run.handler = [size](std::string text, MessageContext& ctx) -> core::Task<HandlerOutcome> {
    for (int i = 0; i < 40; ++i) {
      std::string frame = std::string(size, 'x') + std::to_string(i);
      core::Status put = co_await ctx.sender.put(std::move(frame));
      EXPECT_TRUE(put.ok());
    }
    co_return HandlerOutcome::renewal();
  };
  auto result = run_session(peer, run);
  EXPECT_EQ(result.outcome.ending, SessionEnding::Receiver);
  EXPECT_TRUE(result.outcome.clean());
  // Wait for the peer to read what was written before the connection dropped.
  for (int i = 0; i < 500 && !peer.ended(); ++i) std::this_thread::sleep_for(10ms);
  auto texts = peer.texts();
  ASSERT_EQ(texts.size(), 41u);
  EXPECT_EQ(texts[0], heartbeat_frame(kDevice));
  for (int i = 0; i < 40; ++i) EXPECT_EQ(texts[i + 1], std::string(size, 'x') + std::to_string(i));
}

TEST_F(SocketJobTest, AHandlerFaultIsLoggedAndTheNextFrameIsHandled) {
  WsPeer peer;
  peer.send_text("boom");
  peer.send_text("fine");
  // After the agent's first heartbeat, its only write here: a heartbeat failing on the closed
  // stream would end the session by the sender instead.
  peer.close_after_receiving(1, 1000, "");
  std::vector<std::string> seen;
  SessionRun run;
  run.timing = {30s, 30s};
  run.max_open = 60s;
  run.handler = [&seen](std::string text, MessageContext&) -> core::Task<HandlerOutcome> {
    if (text == "boom") throw std::runtime_error("broken handler");
    seen.push_back(text);
    co_return HandlerOutcome::go_on();
  };
  CaptureLogger logs;
  auto result = run_session(peer, run);
  EXPECT_EQ(seen, (std::vector<std::string>{"fine", ""}));
  EXPECT_TRUE(logs.contains(logger::Level::Error,
                            "Unexpected error in handle_socket_message. Error: broken handler"));
  EXPECT_TRUE(result.outcome.clean());
}

// A store that keeps its callers waiting (every connection checked out, a busy disk) must not
// hold the session: the store work after a handled frame (here the check for a pending
// migration) waits on the blocking pool, and the heartbeats go on meanwhile.
TEST_F(SocketJobTest, AStoreThatKeepsCheckoutsWaitingHoldsNoHeartbeat) {
  (void)client();  // built beforehand: it reads the settings and the CA files
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    int waited = 0;
    std::optional<std::chrono::steady_clock::time_point> first;
  };
  auto gate = std::make_shared<Gate>();
  store::db::db_pool::PoolOptions held = quarn::testing::test_pool_options();
  held.on_checkout = [gate] {
    std::unique_lock lock(gate->mu);
    ++gate->waited;
    if (!gate->first) gate->first = std::chrono::steady_clock::now();
    gate->cv.notify_all();
    gate->cv.wait_for(lock, 5s, [&] { return gate->open; });
  };
  store::db::db_pool::testing::reset_pool(held);
  constexpr auto kHold = 800ms;
  std::thread releaser([gate, kHold] {
    std::unique_lock lock(gate->mu);
    gate->cv.wait_for(lock, 5s, [&] { return gate->waited > 0; });
    lock.unlock();
    std::this_thread::sleep_for(kHold);
    lock.lock();
    gate->open = true;
    gate->cv.notify_all();
  });

  WsPeer peer;
  peer.send_text(R"({"event":"phx_reply","payload":{"status":"ok"},"ref":"device1"})", 200ms);
  SessionRun run;
  run.timing = {100ms, 5s};
  run.max_open = 2s;
  auto result = run_session(peer, run);
  releaser.join();
  store::db::db_pool::testing::reset_pool(quarn::testing::test_pool_options());

  EXPECT_EQ(result.outcome.ending, SessionEnding::MaxOpenDuration);
  std::optional<std::chrono::steady_clock::time_point> first;
  {
    std::lock_guard lock(gate->mu);
    ASSERT_GE(gate->waited, 1) << "the handled frame made the session wait on the store";
    first = gate->first;
  }
  // Heartbeats every 100 ms while the checkout waited for 800 ms: a session whose thread waited
  // with it would write none until the store answered.
  std::size_t during_hold = 0;
  for (const auto& frame : peer.received()) {
    EXPECT_EQ(frame.text, heartbeat_frame(kDevice));
    if (frame.at > *first + 50ms && frame.at < *first + kHold - 50ms) ++during_hold;
  }
  EXPECT_GE(during_hold, 4u);
}

TEST_F(SocketJobTest, AMigrationIsCompletedAfterTheFirstHandledFrame) {
  set("new_device_id", "dvc_new");
  auto key = core::crypto::read_device_keypair(keypair_text_);
  ASSERT_TRUE(key.ok());
  {
    // A session that ends before any frame leaves the migration pending.
    WsPeer idle;
    SessionRun run;
    run.max_open = 100ms;
    (void)run_session(idle, run);
    EXPECT_EQ(store::db::settings_db::get("new_device_id"), "dvc_new");
  }
  WsPeer peer;
  peer.send_text("anything");
  peer.close(1000, "", 300ms);
  CaptureLogger logs;
  (void)run_session(peer, SessionRun{});
  EXPECT_EQ(store::db::settings_db::get("device_id"), "dvc_new");
  EXPECT_FALSE(store::db::settings_db::get("new_device_id"));
  EXPECT_EQ(db_.query_int(
                "SELECT COUNT(*) FROM telemetry WHERE metric = 'Migration' AND value = 'success'"),
            1);
  EXPECT_TRUE(logs.contains(logger::Level::Info, "Migration to new_device_id: dvc_new successful"));

  json ack;
  for (const auto& text : peer.texts()) {
    json frame = json::parse(text);
    if (frame["event"] == "migrate_device_ack") ack = frame;
  }
  ASSERT_FALSE(ack.is_null()) << "no migrate_device_ack among the frames";
  // The client was built during the migration: its device id is already the new one.
  EXPECT_EQ(ack["topic"], "device:dvc_new");
  const std::string data = ack["payload"]["data"];
  EXPECT_EQ(
      data,
      R"({"device_id":"dvc_new","event":"Migration successful","new_device_id":"dvc_new","status":"success"})");
  // The signature covers the hex SHA-512 of prefix and data, by the device key.
  const std::string prefix = ack["payload"]["prefix"];
  const auto digest = core::crypto::sha512(prefix + data);
  auto signature = core::crypto::hex_decode(ack["payload"]["signature"].get<std::string>());
  ASSERT_TRUE(signature.ok());
  EXPECT_TRUE(key->public_key().verify(
      core::crypto::hex_encode(core::crypto::ByteView(digest.data(), digest.size())),
      core::crypto::ByteView(signature->data(), signature->size())));
}

TEST_F(SocketJobTest, ANewConnectionConfigIsCommittedAfterAHandledFrame) {
  set("new_connection_config",
      R"({"dorvale_url":"https://NEW.example:443/api/","sockets_url":null})");
  WsPeer peer;
  peer.send_text("anything");
  peer.close(1000, "", 300ms);
  SessionRun run;
  run.new_connection_config = true;
  ASSERT_TRUE(client()->settings().get(store::db::setting::new_connection_config).has_value());
  (void)run_session(peer, run);
  EXPECT_EQ(store::db::settings_db::get("dorvale_url"), "https://new.example/api/");
  EXPECT_FALSE(store::db::settings_db::get("sockets_url"));
  EXPECT_FALSE(store::db::settings_db::get("new_connection_config"));
  EXPECT_FALSE(client()->settings().get(store::db::setting::new_connection_config).has_value())
      << "the client reloads its settings";
  EXPECT_EQ(client()->settings().get(store::db::setting::dorvale_url).href(),
            "https://new.example/api/");
}

// ---- keep-alive loop -------------------------------------------------------------------------

struct LoopRun {
  std::vector<std::chrono::nanoseconds> delays;
  int restarts = 0;
};

class KeepAliveTest : public SocketJobTest {
 protected:
  // Runs `attempts` attempts with a random source that always draws 0, a clock that the waits
  // move forward, and a restart stand-in that fails.
  LoopRun run_loop(std::uint64_t attempts, bool restart_throws = false) {
    LoopRun out;
    auto now = std::chrono::steady_clock::time_point{} + 10h;
    ScriptedRandom rng(0);
    KeepAliveOptions options;
    options.rng = &rng;
    options.max_attempts = attempts;
    options.now = [&now] { return now; };
    options.sleep = [&out, &now](std::chrono::nanoseconds d) -> core::Task<void> {
      out.delays.push_back(d);
      now += d;
      co_return;
    };
    options.restart = [&out, restart_throws]() -> core::Task<core::Status> {
      ++out.restarts;
      if (restart_throws) throw std::runtime_error("restart blew up");
      co_return core::fail("not a service");
    };
    options.connect.token_cache = &cache_;
    rt_.block_on([](std::shared_ptr<client::backend::DorvaleClient> c,
                    KeepAliveOptions o) -> core::Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto downloads = core::make_queue<std::vector<quarn::model::Task>>(ex);
      core::BroadcastSender<std::string> cancel(ex, 64);
      auto scans = core::Semaphore::create(ex, 1);
      auto loop = keep_socket_alive_with(c, cancel, downloads.first, scans, std::move(o));
      co_await std::move(loop);
    }(client(), std::move(options)));
    return out;
  }

  static quarn::testing::Reply answer(unsigned status) {
    return quarn::testing::http_reply(status, R"({"error":"scripted"})",
                                      {{"Content-Type", "application/json"}});
  }

  client::backend::JwtTokenCache cache_;
};

TEST_F(KeepAliveTest, ServerErrorsAreCountedBackedOffAndRestartAfter1200Seconds) {
  quarn::testing::TestHttpServer server([](const auto&) { return answer(503); });
  set("dorvale_url", server.url());
  CaptureLogger logs;
  auto run = run_loop(7);
  // 120, 240, then 300 s; failures at t = 0, 120, 360, 660, 960, 1260, 1560: the sixth and the
  // seventh come after 1,200 s with five or more counted.
  EXPECT_EQ(run.delays,
            (std::vector<std::chrono::nanoseconds>{120s, 240s, 300s, 300s, 300s, 300s, 300s}));
  EXPECT_EQ(run.restarts, 2);
  EXPECT_EQ(logs.count("Connection issues, agent will restart"), 2u);
  EXPECT_EQ(logs.count("Restart failed: not a service"), 2u);
  EXPECT_TRUE(
      logs.contains(logger::Level::Error,
                    "Error connecting: Server error: AuthChallengeError, status code: 503. "));
  EXPECT_TRUE(logs.contains(logger::Level::Info, "Reconnect in 120s"));
  EXPECT_EQ(
      db_.query_int("SELECT COUNT(*) FROM telemetry WHERE metric = 'Socket' AND value = 'attempt'"),
      7);
}

TEST_F(KeepAliveTest, AFaultInOneAttemptIsLoggedAndTheLoopGoesOn) {
  quarn::testing::TestHttpServer server([](const auto&) { return answer(503); });
  set("dorvale_url", server.url());
  CaptureLogger logs;
  auto run = run_loop(7, true);
  // The sixth and seventh attempts fault in the restart; each then waits as after a failed
  // session (60 s with nothing drawn) and the loop carries on.
  EXPECT_EQ(run.delays,
            (std::vector<std::chrono::nanoseconds>{120s, 240s, 300s, 300s, 300s, 60s, 60s}));
  EXPECT_EQ(logs.count("Unexpected error in keep_socket_alive. Error: restart blew up"), 2u);
}

TEST_F(KeepAliveTest, ClientErrorsAndOfflineAreNotCounted) {
  {
    quarn::testing::TestHttpServer server([](const auto&) { return answer(401); });
    set("dorvale_url", server.url());
    client_ = nullptr;
    CaptureLogger logs;
    auto run = run_loop(6);
    EXPECT_EQ(run.delays, std::vector<std::chrono::nanoseconds>(6, 5s));
    EXPECT_EQ(run.restarts, 0);
    EXPECT_TRUE(
        logs.contains(logger::Level::Warn,
                      "Error connecting: Client error: AuthChallengeError, status code: 401. "));
  }
  set("dorvale_url", "http://127.0.0.1:" + std::to_string(quarn::testing::unused_port()) + "/");
  client_ = nullptr;
  CaptureLogger logs;
  auto run = run_loop(6);
  EXPECT_EQ(run.delays, std::vector<std::chrono::nanoseconds>(6, 60s));
  EXPECT_EQ(run.restarts, 0);
  EXPECT_TRUE(logs.contains(logger::Level::Debug, "Error connecting: Device is offline: "));
}

TEST_F(KeepAliveTest, AServerErrorRollsAPendingMigrationBackWithoutCountingIt) {
  quarn::testing::TestHttpServer server([](const auto&) { return answer(500); });
  set("dorvale_url", server.url());
  set("new_device_id", "dvc_new");
  ASSERT_EQ(client()->device_id(), "dvc_new");
  CaptureLogger logs;
  auto run = run_loop(2);
  // Rolled back: the delay stays 60 s and nothing is counted; the next failure is counted.
  EXPECT_EQ(run.delays, (std::vector<std::chrono::nanoseconds>{60s, 120s}));
  EXPECT_TRUE(
      logs.contains(logger::Level::Error,
                    std::string("Migration failed, rolling back to device_id: ") + kDevice));
  EXPECT_EQ(logs.count("Error connecting: "), 1u);
  EXPECT_FALSE(store::db::settings_db::get("new_device_id"));
  EXPECT_EQ(client()->device_id(), kDevice);
  EXPECT_EQ(
      db_.query_int("SELECT COUNT(*) FROM telemetry WHERE metric = 'Migration' AND value = 'fail'"),
      1);
  // The second attempt asked under the old id again.
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, "device_id=dvc_new");
  EXPECT_EQ(requests[1].body, std::string("device_id=") + kDevice);
}

TEST_F(KeepAliveTest, AClientErrorLeavesAPendingMigrationInPlace) {
  quarn::testing::TestHttpServer server([](const auto&) { return answer(403); });
  set("dorvale_url", server.url());
  set("new_device_id", "dvc_new");
  auto run = run_loop(2);
  EXPECT_EQ(store::db::settings_db::get("new_device_id"), "dvc_new");
  EXPECT_EQ(run.delays, std::vector<std::chrono::nanoseconds>(2, 5s));
}

TEST_F(KeepAliveTest, AStoredConnectionConfigIsTriedOnceThenGivenUp) {
  quarn::testing::TestHttpServer old_server([](const auto&) { return answer(401); });
  quarn::testing::TestHttpServer new_server([](const auto&) { return answer(401); });
  set("dorvale_url", old_server.url());
  set("new_connection_config", R"({"dorvale_url":")" + new_server.url() + R"("})");
  CaptureLogger logs;
  (void)run_loop(3);
  EXPECT_EQ(new_server.requests().size(), 1u);
  EXPECT_EQ(old_server.requests().size(), 2u);
  EXPECT_TRUE(logs.contains(logger::Level::Info,
                            "Using new connection config: ConnectionConfig { dorvale_url: Some(\"" +
                                new_server.url() + "\"), sockets_url: None }"));
  EXPECT_TRUE(logs.contains(logger::Level::Error,
                            "New connection config could not be used: ConnectionConfig {"));
  EXPECT_FALSE(store::db::settings_db::get("new_connection_config"));
  EXPECT_EQ(store::db::settings_db::get("dorvale_url"), old_server.url());
}

// The log shows a new connection configuration's URLs as the URL standard writes them (the text
// the connection then uses), without user information or fragment.
TEST(ConnectionConfigLog, ShowsEachUrlAsTheStandardWritesIt) {
  struct Case {
    const char* config;
    const char* logged;
  } cases[] = {
      {R"({"dorvale_url":"https://h.test/%zz/%/a|b[c]\\d?q={x}|^`#frag","sockets_url":"C:\\foo"})",
       R"(ConnectionConfig { dorvale_url: Some("https://h.test/%zz/%/a|b[c]/d?q={x}|^`"), sockets_url: Some("c:\foo") })"},
      {R"({"dorvale_url":"https://u:pw@a{b.com/","sockets_url":"wss://A`b.com/v2/device?vsn={2}"})",
       R"(ConnectionConfig { dorvale_url: Some("https://a{b.com/"), sockets_url: Some("wss://a`b.com/v2/device?vsn={2}") })"},
      {R"({"sockets_url":"ws://h.test/a/..%2f/b/../v2/device"})",
       R"(ConnectionConfig { dorvale_url: None, sockets_url: Some("ws://h.test/a/..%2f/v2/device") })"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    auto config = model::settings::ConnectionConfig::deserialize(c.config);
    ASSERT_TRUE(config) << config.error().display();
    EXPECT_EQ(describe_connection_config(*config), c.logged);
  }
}

}  // namespace
}  // namespace quarn::jobs
