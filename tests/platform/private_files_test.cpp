#include "platform/private_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/core/access_lists.h"
#include "support/core/temp_dir.h"

namespace quarn::platform {
namespace {

namespace fs = std::filesystem;
using quarn::testing::has_access_list;
using quarn::testing::ListKind;
using quarn::testing::set_access_list;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The data folder's missing parents (/var/lib/KIV on a first start) let every account pass and
// none list them, whatever the umask and whatever their parent hands down: they never stand
// between a console user the agent lets into its folders and those folders. A parent already
// there stays as it is.
TEST(PrivateFolderTest, MissingParentsOfTheDataFolderLetEveryonePassAndNobodyList) {
  quarn::testing::TempDir top;
  ASSERT_EQ(::chmod(top.path().c_str(), 0750), 0);
  if (::geteuid() == 0) {
    set_access_list(top.path(), "u::rwx,u:65534:rwx,g::r-x,m::rwx,o::---", ListKind::Default);
  }
  const fs::path data = top / "KIV" / "deeper" / "KIVLumoAgent";
  const mode_t umask_before = ::umask(077);
  auto made = make_private_folder(data);
  ::umask(umask_before);
  ASSERT_TRUE(made.ok()) << made.error().display();
  for (const fs::path& p : {top / "KIV", top / "KIV" / "deeper"}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(mode_of(p), 0711u);
    EXPECT_FALSE(has_access_list(p));
  }
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(top.path()), 0750u);
}

}  // namespace
}  // namespace quarn::platform
