#include "app/windows_service_wrapper.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "support/logger/capture_logger.h"

namespace quarn::app::service {
namespace {

namespace svc = platform::service;
using quarn::testing::CaptureLogger;
using Stop = std::monostate;

// ---- controls ----

TEST(DecodeControlTest, DecodesTheKnownControlsOnly) {
  const svc::SessionNotification session{8, 3};
  svc::PowerSetting power_source{"{5d3e9a59-e9d5-4b00-a6bd-ff34ff516548}", {1, 0, 0, 0}};
  svc::PowerSetting unknown_setting{"{00000000-0000-0000-0000-000000000000}", {1, 0, 0, 0}};
  struct Case {
    std::uint32_t code;
    std::uint32_t event_type;
    const void* data;
    const char* name;  // nullptr: cannot be decoded
    std::optional<std::string> data_text;
  };
  const Case cases[] = {
      {1, 0, nullptr, "Stop", std::nullopt},
      {2, 0, nullptr, "Pause", std::nullopt},
      {3, 0, nullptr, "Continue", std::nullopt},
      {4, 0, nullptr, "Interrogate", std::nullopt},
      {5, 0, nullptr, "Shutdown", std::nullopt},
      {6, 0, nullptr, "ParamChange", std::nullopt},
      {7, 0, nullptr, "NetBindAdd", std::nullopt},
      {10, 0, nullptr, "NetBindDisable", std::nullopt},
      {11, 0, nullptr, nullptr, std::nullopt},
      {12, 24, nullptr, "HardwareProfileChange", "ConfigChanged"},
      {12, 26, nullptr, nullptr, std::nullopt},
      {13, 4, nullptr, "PowerEvent", "Suspend"},
      {13, 18, nullptr, "PowerEvent", "ResumeAutomatic"},
      {13, 1, nullptr, nullptr, std::nullopt},
      {13, 0x8013, &power_source, "PowerEvent", "PowerSettingChange: AcDcPowerSource: 1"},
      {13, 0x8013, &unknown_setting, nullptr, std::nullopt},
      {13, 0x8013, nullptr, nullptr, std::nullopt},
      {14, 5, &session, "SessionChange", "SessionLogon, size: 8, session id: 3"},
      {14, 12, &session, nullptr, std::nullopt},
      {14, 5, nullptr, nullptr, std::nullopt},
      {15, 0, nullptr, "Preshutdown", std::nullopt},
      {16, 0, nullptr, "TimeChange", std::nullopt},
      {17, 0, nullptr, nullptr, std::nullopt},
      {32, 0, nullptr, "TriggerEvent", std::nullopt},
      {33, 0, nullptr, nullptr, std::nullopt},
      {127, 0, nullptr, nullptr, std::nullopt},
      {128, 0, nullptr, "UserEvent", "128"},
      {255, 0, nullptr, "UserEvent", "255"},
      {256, 0, nullptr, nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.code << "/" << c.event_type);
    auto decoded = decode_control(c.code, c.event_type, c.data);
    if (c.name == nullptr) {
      EXPECT_FALSE(decoded);
      continue;
    }
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->name(), c.name);
    EXPECT_EQ(decoded->data_text(), c.data_text);
  }
}

// The handler state of a fresh stop channel, as `run_service` sets it up.
class ControlHandlerTest : public ::testing::Test {
 protected:
  ControlHandlerTest() {
    auto [tx, rx] = core::make_blocking_channel<Stop>();
    state_.set(std::move(tx));
    rx_.emplace(std::move(rx));
  }
  std::uint32_t control(std::uint32_t code, std::uint32_t event_type = 0,
                        const void* data = nullptr) {
    return extended_control_handler(code, event_type, data, &state_);
  }

  HandlerState state_;
  std::optional<core::BlockingReceiver<Stop>> rx_;
  CaptureLogger log_;
};

TEST_F(ControlHandlerTest, StopEndsTheWaitAndLaterControlsFindNoState) {
  EXPECT_EQ(control(1), svc::kNoError);
  wait_for_shutdown_signal(*rx_);
  EXPECT_TRUE(log_.contains(logger::Level::Info, "Service was stopped"));
  // The state was released with the Stop: a second one has no effect at all.
  log_.clear();
  EXPECT_EQ(control(1), svc::kNoError);
  EXPECT_EQ(control(4), svc::kNoError);
  EXPECT_TRUE(log_.records().empty());
  EXPECT_FALSE(rx_->recv());
}

TEST_F(ControlHandlerTest, PreshutdownClosesTheChannelWithoutAMessage) {
  EXPECT_EQ(control(15), svc::kNoError);
  EXPECT_TRUE(log_.contains(logger::Level::Info, "Service received a control event: Preshutdown"));
  wait_for_shutdown_signal(*rx_);
  EXPECT_TRUE(
      log_.contains(logger::Level::Error, "Service stop failed: receiving on a closed channel"));
}

TEST_F(ControlHandlerTest, OtherControlsAreOnlyLogged) {
  const svc::SessionNotification session{8, 2};
  EXPECT_EQ(control(4), svc::kNoError);  // Interrogate: nothing at all
  EXPECT_TRUE(log_.records().empty());
  EXPECT_EQ(control(14, 5, &session), svc::kNoError);
  EXPECT_EQ(control(200), svc::kNoError);
  EXPECT_EQ(control(16), svc::kNoError);
  EXPECT_EQ(control(11), svc::kErrorCallNotImplemented);
  const auto records = log_.records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(
      records[0].message,
      "Service received a control event: SessionChange(SessionLogon, size: 8, session id: 2)");
  EXPECT_EQ(records[1].message, "Service received a control event: UserEvent(200)");
  EXPECT_EQ(records[2].message, "Service received a control event: TimeChange");
  EXPECT_EQ(records[0].target, "quarn::service::windows_service_wrapper");
  // Nothing was sent: the channel is still open and empty.
  EXPECT_EQ(control(1), svc::kNoError);
  EXPECT_TRUE(rx_->recv());
}

TEST_F(ControlHandlerTest, StopWithTheReceiverGoneIsLogged) {
  rx_.reset();
  EXPECT_EQ(control(1), svc::kNoError);
  EXPECT_TRUE(log_.contains(logger::Level::Error,
                            "Failed to send shutdown signal: sending on a closed channel"));
}

TEST(StatusReportTest, RunningAndStoppedReports) {
  const svc::ServiceStatus running = running_status();
  EXPECT_EQ(running.service_type, 0x10u);
  EXPECT_EQ(running.current_state, 4u);
  EXPECT_EQ(running.controls_accepted, 0x7C9u);
  const svc::ServiceStatus stopped = stopped_status();
  EXPECT_EQ(stopped.current_state, 1u);
  EXPECT_EQ(stopped.controls_accepted, 0u);
  for (const auto& s : {running, stopped}) {
    EXPECT_EQ(s.win32_exit_code, 0u);
    EXPECT_EQ(s.service_specific_exit_code, 0u);
    EXPECT_EQ(s.check_point, 0u);
    EXPECT_EQ(s.wait_hint, 0u);
  }
  EXPECT_EQ(svc::notify_message(running), "READY=1\nSTATUS=Running\n");
  EXPECT_EQ(svc::notify_message(stopped), "STOPPING=1\nSTATUS=Stopped\n");
}

}  // namespace
}  // namespace quarn::app::service
