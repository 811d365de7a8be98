/*
 * Tests the service wrapper's parts without a service manager. decode_control turns raw control
 * codes into named events. extended_control_handler logs controls and forwards a Stop through a
 * blocking channel to wait_for_shutdown_signal. The tests also cover the running and stopped
 * status reports with their notify text, and set_data_folder_permissions, which rewrites the
 * access lists of the data folder and its Downloads child. Most permission tests use FakeSecurity,
 * a map that keeps descriptors exactly as written, so a test can seed lists, refuse chosen writes
 * and read back the result; one test runs the POSIX security API on a real temporary folder. Log
 * output is read back through CaptureLogger records.
 */
#include "service/windows_service_wrapper.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <variant>

#include "support/capture_logger.h"
#include "support/temp_dir.h"

namespace quarn::service {
namespace {

namespace fs = std::filesystem;
namespace ac = platform::access_control;
namespace svc = platform::service;
using quarn::testing::CaptureLogger;
using Stop = std::monostate;

// ---- controls ----

TEST(DecodeControlTest, DecodesTheKnownControlsOnly) {
  // Size 8 and session id 3, as the expected text "size: 8, session id: 3" shows; it is passed as
  // the data pointer for code 14 rows.
  const svc::SessionNotification session{8, 3};
  // With data {1, 0, 0, 0}, this setting's key is one the decoder knows, and it decodes to
  // "AcDcPowerSource: 1".
  svc::PowerSetting power_source{"{5d3e9a59-e9d5-4b00-a6bd-ff34ff516548}", {1, 0, 0, 0}};
  // A setting the decoder does not know: the whole control then fails to decode rather than
  // yielding a partial name.
  svc::PowerSetting unknown_setting{"{00000000-0000-0000-0000-000000000000}", {1, 0, 0, 0}};
  // One row per raw control: code and event type as the handler receives them, an optional data
  // pointer, and the expected name and detail text.
  struct Case {
    std::uint32_t code;
    std::uint32_t event_type;
    const void* data;
    const char* name;  // nullptr: cannot be decoded
    // nullopt when the decoded control carries no detail; otherwise the text that the handler's
    // log line puts in parentheses (see OtherControlsAreOnlyLogged).
    std::optional<std::string> data_text;
  };
  // The rows surround each known code with its neighbours: 11, 17, 33, 127 and 256 don't decode,
  // and 128 to 255 decode as UserEvent with the code as text. Codes 12, 13 and 14 decode only with
  // a known event type. 13 with 0x8013, and 14, also need data: the same event type with nullptr
  // gives nothing.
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
    // A null name marks a row that must not decode, and no other check applies to it.
    if (c.name == nullptr) {
      EXPECT_FALSE(decoded);
      continue;
    }
    // ASSERT rather than EXPECT, so the dereferences below never run on an empty result.
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->name(), c.name);
    EXPECT_EQ(decoded->data_text(), c.data_text);
  }
}

// The handler state of a fresh stop channel, as `run_service` sets it up.
class ControlHandlerTest : public ::testing::Test {
 protected:
  // Wires the handler the way the service run does: the sending end goes into the handler state,
  // while the receiving end stays with the test inside an optional so a test can drop it.
  ControlHandlerTest() {
    auto [tx, rx] = make_blocking_channel<Stop>();
    state_.set(std::move(tx));
    rx_.emplace(std::move(rx));
  }
  // Calls the handler as the service manager would, passing a pointer to state_ as the context
  // argument, and returns the handler's status code.
  std::uint32_t control(std::uint32_t code, std::uint32_t event_type = 0,
                        const void* data = nullptr) {
    return extended_control_handler(code, event_type, data, &state_);
  }

  // Holds the sender until a Stop releases it; after that the handler does nothing at all.
  HandlerState state_;
  // Optional so that StopWithTheReceiverGoneIsLogged can close the receiving side by resetting it.
  std::optional<BlockingReceiver<Stop>> rx_;
  CaptureLogger log_;
};

// A Stop (code 1) sends the one message the waiter needs, then releases the state.
TEST_F(ControlHandlerTest, StopEndsTheWaitAndLaterControlsFindNoState) {
  EXPECT_EQ(control(1), svc::kNoError);
  // Returns only because the Stop above was received; it then logs that the service stopped.
  wait_for_shutdown_signal(*rx_);
  EXPECT_TRUE(log_.contains(log::Level::Info, "Service was stopped"));
  // The state was released with the Stop: a second one has no effect at all.
  log_.clear();
  // A second Stop and an Interrogate still return kNoError, but neither logs, because the state no
  // longer holds a sender.
  EXPECT_EQ(control(1), svc::kNoError);
  EXPECT_EQ(control(4), svc::kNoError);
  EXPECT_TRUE(log_.records().empty());
  // The sender went away with the first Stop, so the channel is closed and recv yields nothing.
  EXPECT_FALSE(rx_->recv());
}

TEST_F(ControlHandlerTest, PreshutdownClosesTheChannelWithoutAMessage) {
  // Preshutdown (code 15) is logged and then closes the channel without sending, so the waiter
  // wakes with a closed-channel error instead of a Stop message.
  EXPECT_EQ(control(15), svc::kNoError);
  EXPECT_TRUE(log_.contains(log::Level::Info, "Service received a control event: Preshutdown"));
  wait_for_shutdown_signal(*rx_);
  EXPECT_TRUE(
      log_.contains(log::Level::Error, "Service stop failed: receiving on a closed channel"));
}

// Only controls that decode to an event are logged. Interrogate is answered silently, and code 11,
// which doesn't decode, returns kErrorCallNotImplemented without a log record.
TEST_F(ControlHandlerTest, OtherControlsAreOnlyLogged) {
  const svc::SessionNotification session{8, 2};
  EXPECT_EQ(control(4), svc::kNoError);  // Interrogate: nothing at all
  EXPECT_TRUE(log_.records().empty());
  EXPECT_EQ(control(14, 5, &session), svc::kNoError);
  // 200 falls in the UserEvent range 128 to 255 and is logged with its code as the detail.
  EXPECT_EQ(control(200), svc::kNoError);
  EXPECT_EQ(control(16), svc::kNoError);
  EXPECT_EQ(control(11), svc::kErrorCallNotImplemented);
  const auto records = log_.records();
  // Three records: the session change, user event 200 and the time change; neither code 4 nor code
  // 11 adds one.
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
  // With the receiver gone the send fails; the handler still returns kNoError and logs the failure
  // instead.
  EXPECT_EQ(control(1), svc::kNoError);
  EXPECT_TRUE(log_.contains(log::Level::Error,
                            "Failed to send shutdown signal: sending on a closed channel"));
}

// The running report accepts a set of controls and the stopped one accepts none; exit codes,
// checkpoint and wait hint are zero in both.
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
  // notify_message renders a status as newline-terminated KEY=VALUE lines: READY for running,
  // STOPPING for stopped, each with a STATUS line.
  EXPECT_EQ(svc::notify_message(running), "READY=1\nSTATUS=Running\n");
  EXPECT_EQ(svc::notify_message(stopped), "STOPPING=1\nSTATUS=Stopped\n");
}

// ---- the data folder's access list ----

// Folders with Windows access lists, kept as written.
class FakeSecurity : public ac::SecurityApi {
 public:
  // Keyed by the path's exact string, so a path spelled with a doubled separator is a different
  // key from one without; a missing key reads as kErrorFileNotFound.
  std::map<std::string, ac::SecurityDescriptor> folders;
  // Fails a DACL write when it returns a code.
  std::function<std::optional<std::uint32_t>(const ac::Acl&)> fail_dacl_write;
  // Counts successful DACL writes only, because a refused write returns before the increment.
  int writes = 0;

  // Returns a copy of the stored descriptor, so later writes don't change a descriptor already
  // handed out.
  Result<ac::SecurityDescriptor, std::uint32_t> get(const fs::path& path) override {
    auto it = folders.find(path.string());
    if (it == folders.end()) return fail(ac::kErrorFileNotFound);
    return it->second;
  }
  // The hook sees the list about to be written and can refuse it with an error code; otherwise the
  // list and its protection flag replace the stored ones. at() throws for a folder never stored.
  Result<void, std::uint32_t> set_dacl(const fs::path& path, const ac::Acl& dacl,
                                       bool protect) override {
    if (fail_dacl_write) {
      if (auto code = fail_dacl_write(dacl)) return fail(*code);
    }
    ++writes;
    auto& sd = folders.at(path.string());
    sd.dacl = dacl;
    sd.dacl_protected = protect;
    return {};
  }
  // SACL writes never fail and are not counted in writes.
  Result<void, std::uint32_t> set_sacl(const fs::path& path, const ac::Acl& sacl) override {
    folders.at(path.string()).sacl = sacl;
    return {};
  }
};

// Flags default to 0x3, the value these tests give explicit entries; the entry the first test
// marks as inherited uses 0x13.
ac::Ace allow(const std::string& sid, std::uint32_t mask, std::uint8_t flags = 0x3) {
  return ac::Ace{ac::AceType::AccessAllow, flags, mask, ac::Sid{sid}};
}

// Ends with a separator, so kDownloads holds a doubled one; the fake matches exact strings, so the
// code under test must form the Downloads path this same way to reach the seeded entry.
const std::string kFolder = "/data/KIV/KIVLumoAgent/";
const std::string kDownloads = kFolder + "/Downloads";

// Seeds a data folder whose DACL mixes an inherited entry, wide grants and a deny, and whose SACL
// holds an audit entry and one of unknown type. After one call the DACL is protected and holds a
// single full-access S-1-5-32-544 entry, the audit entry is gone while the unknown one stays, and
// nothing is logged.
TEST(DataFolderPermissionsTest, ResetsTheFolderToAdministratorsAndLetsUsersReadDownloads) {
  FakeSecurity api;
  ac::SecurityDescriptor data;
  data.dacl = ac::Acl{allow("S-1-5-32-545", 0x1200A9, 0x13),  // inherited from the parent
                      allow("S-1-1-0", ac::kFileAllAccess),
                      ac::Ace{ac::AceType::AccessDeny, 0x3, 0x1, ac::Sid{"S-1-5-11"}},
                      allow("S-1-5-32-544", 0x1200A9)};
  data.sacl = ac::Acl{ac::Ace{ac::AceType::SystemAudit, 0x3, 0x1, ac::Sid{"S-1-1-0"}},
                      ac::Ace{ac::AceType::Unknown, 0, 0, std::nullopt}};
  api.folders[kFolder] = data;
  ac::SecurityDescriptor downloads;
  downloads.dacl = ac::Acl{allow("S-1-5-32-544", ac::kFileAllAccess, 0x13),
                           allow("S-1-5-32-545", 0x1200A9), allow("S-1-5-11", 0x1)};
  api.folders[kDownloads] = downloads;

  CaptureLogger log;
  set_data_folder_permissions(api, kFolder);
  EXPECT_TRUE(log.records().empty());

  const auto& after = api.folders[kFolder];
  EXPECT_TRUE(after.dacl_protected);
  EXPECT_EQ(after.dacl, (ac::Acl{allow("S-1-5-32-544", ac::kFileAllAccess)}));
  EXPECT_EQ(after.sacl, (ac::Acl{ac::Ace{ac::AceType::Unknown, 0, 0, std::nullopt}}));
  // The explicit Users entry is replaced in place, not added a second time.
  EXPECT_EQ(api.folders[kDownloads].dacl,
            (ac::Acl{allow("S-1-5-32-544", ac::kFileAllAccess, 0x13),
                     allow("S-1-5-32-545", ac::kFileReadAttributes), allow("S-1-5-11", 0x1)}));

  // A second start leaves the same lists.
  set_data_folder_permissions(api, kFolder);
  EXPECT_EQ(api.folders[kFolder].dacl, (ac::Acl{allow("S-1-5-32-544", ac::kFileAllAccess)}));
  EXPECT_EQ(api.folders[kDownloads].dacl->size(), 3u);
}

// Downloads has no S-1-5-32-545 entry here, so the new read-attributes entry is inserted after the
// explicit entries and before the first inherited one (flags 0x13), not appended at the end.
TEST(DataFolderPermissionsTest, UsersEntryGoesBeforeTheInheritedEntries) {
  FakeSecurity api;
  // The data folder only has to exist in the fake; its empty list lets the call get as far as
  // Downloads.
  api.folders[kFolder].dacl = ac::Acl{};
  api.folders[kDownloads].dacl =
      ac::Acl{allow("S-1-5-11", 0x1), allow("S-1-5-32-544", ac::kFileAllAccess, 0x13)};
  set_data_folder_permissions(api, kFolder);
  EXPECT_EQ(api.folders[kDownloads].dacl,
            (ac::Acl{allow("S-1-5-11", 0x1), allow("S-1-5-32-545", ac::kFileReadAttributes),
                     allow("S-1-5-32-544", ac::kFileAllAccess, 0x13)}));
}

// One failed write doesn't end the run: the refused removal is logged with SID, entry type and
// error code, the other changes still happen, and the run goes on to Downloads.
TEST(DataFolderPermissionsTest, FailuresAreLoggedAndTheRestGoesOn) {
  FakeSecurity api;
  api.folders[kFolder].dacl = ac::Acl{allow("S-1-1-0", ac::kFileAllAccess), allow("S-1-5-11", 1)};
  // Removing Everyone fails; everything else works.
  api.fail_dacl_write = [&api](const ac::Acl& acl) -> std::optional<std::uint32_t> {
    const bool has_everyone = std::any_of(
        acl.begin(), acl.end(), [](const ac::Ace& a) { return a.sid && a.sid->text == "S-1-1-0"; });
    const auto& current = *api.folders[kFolder].dacl;
    const bool had_everyone = std::any_of(current.begin(), current.end(), [](const ac::Ace& a) {
      return a.sid && a.sid->text == "S-1-1-0";
    });
    if (had_everyone && !has_everyone) return ac::kErrorAccessDenied;
    return std::nullopt;
  };
  CaptureLogger log;
  set_data_folder_permissions(api, kFolder);
  const auto records = log.records();
  // Exactly two errors: the refused removal and the unreadable Downloads folder; the other writes
  // logged nothing.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, log::Level::Error);
  EXPECT_EQ(records[0].message,
            "Failed to remove ACL entry, 'S-1-1-0': 'AccessAllow'. Error code: 5");
  // No Downloads folder yet: the operation stops there, logging the doubled separator and code 2.
  EXPECT_EQ(records[1].message,
            "Unable to read the access list of " + kDownloads + ". Error code: 2");
  // S-1-1-0 stays because its removal was refused, yet S-1-5-11 is gone. So the entries were
  // removed by separate writes, since one write dropping both would have been refused. The
  // full-access S-1-5-32-544 entry was still added.
  EXPECT_EQ(api.folders[kFolder].dacl, (ac::Acl{allow("S-1-1-0", ac::kFileAllAccess),
                                                allow("S-1-5-32-544", ac::kFileAllAccess)}));
}

// With nothing stored, the first read fails with code 2, one error is logged, and no write is
// attempted.
TEST(DataFolderPermissionsTest, UnreadableDataFolderStopsAtOnce) {
  FakeSecurity api;
  CaptureLogger log;
  set_data_folder_permissions(api, kFolder);
  const auto records = log.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "Unable to read the access list of " + kFolder + ". Error code: 2");
  EXPECT_EQ(api.writes, 0);
}

// Keeps only the permission, setuid, setgid and sticky bits; a failed stat is recorded as a test
// failure and yields 0 from the zeroed struct.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// Runs the same routine on real folders through the POSIX API: the data folder ends at 0700 and
// Downloads at 0751. A second round gives the same modes and no log.
TEST(DataFolderPermissionsTest, PosixStandInLocksTheFolderAndLetsOthersTraverseDownloads) {
  quarn::testing::TempDir dir;
  const fs::path data = dir / "data";
  fs::create_directories(data / "Downloads");
  ::chmod(data.c_str(), 0775);
  ::chmod((data / "Downloads").c_str(), 0755);
  auto api = ac::posix_security_api();
  CaptureLogger log;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // The trailing separator matches kFolder's shape, so the Downloads path is formed with a
    // doubled separator here too.
    set_data_folder_permissions(*api, data.string() + "/");
    EXPECT_TRUE(log.records().empty());
    EXPECT_EQ(mode_of(data), 0700u);
    EXPECT_EQ(mode_of(data / "Downloads"), 0751u);
  }
  // The POSIX API reports the locked folder as the same single full-access S-1-5-32-544 entry that
  // the Windows fake ends with.
  auto sd = api->get(data);
  ASSERT_TRUE(sd);
  EXPECT_EQ(sd->dacl, (ac::Acl{allow("S-1-5-32-544", ac::kFileAllAccess)}));
}

// convert_string_sid accepts a well-formed SID text and rejects empty, truncated, malformed and
// unprefixed ones with kErrorInvalidSid. The mask functions map a 3-bit mode value to an access
// mask and back: 7 and kFileAllAccess map to each other, kFileReadAttributes maps to 1, and 5
// survives a round trip.
TEST(AccessControlTest, SidTextsAndMasks) {
  EXPECT_TRUE(ac::convert_string_sid("S-1-5-32-544"));
  for (const char* bad : {"", "S-1-", "S-1-5-", "S-2-5", "S-1-x", "1-5-32"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(ac::convert_string_sid(bad).error(), ac::kErrorInvalidSid);
  }
  EXPECT_EQ(ac::mask_of_mode_bits(7), ac::kFileAllAccess);
  EXPECT_EQ(ac::mode_bits_of_mask(ac::kFileAllAccess), 7u);
  EXPECT_EQ(ac::mode_bits_of_mask(ac::kFileReadAttributes), 1u);
  EXPECT_EQ(ac::mode_bits_of_mask(ac::mask_of_mode_bits(5)), 5u);
}

}  // namespace
}  // namespace quarn::service
