#include "app/data_folder_access.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "support/core/temp_dir.h"
#include "support/logger/capture_logger.h"

namespace quarn::app::service {
namespace {

namespace fs = std::filesystem;
namespace ac = platform::access_control;
using quarn::testing::CaptureLogger;

// Folders with Windows access lists, kept as written.
class FakeSecurity : public ac::SecurityApi {
 public:
  std::map<std::string, ac::SecurityDescriptor> folders;
  // Fails a DACL write when it returns a code.
  std::function<std::optional<std::uint32_t>(const ac::Acl&)> fail_dacl_write;
  int writes = 0;

  core::Result<ac::SecurityDescriptor, std::uint32_t> get(const fs::path& path) override {
    auto it = folders.find(path.string());
    if (it == folders.end()) return core::fail(ac::kErrorFileNotFound);
    return it->second;
  }
  core::Result<void, std::uint32_t> set_dacl(const fs::path& path, const ac::Acl& dacl,
                                             bool protect) override {
    if (fail_dacl_write) {
      if (auto code = fail_dacl_write(dacl)) return core::fail(*code);
    }
    ++writes;
    auto& sd = folders.at(path.string());
    sd.dacl = dacl;
    sd.dacl_protected = protect;
    return {};
  }
  core::Result<void, std::uint32_t> set_sacl(const fs::path& path, const ac::Acl& sacl) override {
    folders.at(path.string()).sacl = sacl;
    return {};
  }
};

ac::Ace allow(const std::string& sid, std::uint32_t mask, std::uint8_t flags = 0x3) {
  return ac::Ace{ac::AceType::AccessAllow, flags, mask, ac::Sid{sid}};
}

const std::string kFolder = "/data/KIV/KIVLumoAgent/";
const std::string kDownloads = kFolder + "/Downloads";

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

TEST(DataFolderPermissionsTest, UsersEntryGoesBeforeTheInheritedEntries) {
  FakeSecurity api;
  api.folders[kFolder].dacl = ac::Acl{};
  api.folders[kDownloads].dacl =
      ac::Acl{allow("S-1-5-11", 0x1), allow("S-1-5-32-544", ac::kFileAllAccess, 0x13)};
  set_data_folder_permissions(api, kFolder);
  EXPECT_EQ(api.folders[kDownloads].dacl,
            (ac::Acl{allow("S-1-5-11", 0x1), allow("S-1-5-32-545", ac::kFileReadAttributes),
                     allow("S-1-5-32-544", ac::kFileAllAccess, 0x13)}));
}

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
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, logger::Level::Error);
  EXPECT_EQ(records[0].message,
            "Failed to remove ACL entry, 'S-1-1-0': 'AccessAllow'. Error code: 5");
  // No Downloads folder yet: the operation stops there, logging the doubled separator and code 2.
  EXPECT_EQ(records[1].message,
            "Unable to read the access list of " + kDownloads + ". Error code: 2");
  EXPECT_EQ(api.folders[kFolder].dacl, (ac::Acl{allow("S-1-1-0", ac::kFileAllAccess),
                                                allow("S-1-5-32-544", ac::kFileAllAccess)}));
}

TEST(DataFolderPermissionsTest, UnreadableDataFolderStopsAtOnce) {
  FakeSecurity api;
  CaptureLogger log;
  set_data_folder_permissions(api, kFolder);
  const auto records = log.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "Unable to read the access list of " + kFolder + ". Error code: 2");
  EXPECT_EQ(api.writes, 0);
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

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
    set_data_folder_permissions(*api, data.string() + "/");
    EXPECT_TRUE(log.records().empty());
    EXPECT_EQ(mode_of(data), 0700u);
    EXPECT_EQ(mode_of(data / "Downloads"), 0751u);
  }
  auto sd = api->get(data);
  ASSERT_TRUE(sd);
  EXPECT_EQ(sd->dacl, (ac::Acl{allow("S-1-5-32-544", ac::kFileAllAccess)}));
}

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
}  // namespace quarn::app::service
