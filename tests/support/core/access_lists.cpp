#include "support/core/access_lists.h"

#include <gtest/gtest.h>

// Platform headers.
#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/xattr.h>

namespace quarn::testing {

namespace {
acl_type_t type_of(ListKind kind) {
  return kind == ListKind::Access ? ACL_TYPE_ACCESS : ACL_TYPE_DEFAULT;
}
}  // namespace

void set_access_list(const std::filesystem::path& path, const std::string& text, ListKind kind) {
  acl_t acl = acl_from_text(text.c_str());
  ASSERT_NE(acl, nullptr) << text;
  const int set = acl_set_file(path.c_str(), type_of(kind), acl);
  acl_free(acl);
  ASSERT_EQ(set, 0) << path << ": " << text;
}

std::string access_list_text(const std::filesystem::path& path, ListKind kind) {
  acl_t acl = acl_get_file(path.c_str(), type_of(kind));
  if (acl == nullptr) return "";
  char* text = acl_to_any_text(acl, nullptr, ',', TEXT_ABBREVIATE | TEXT_NUMERIC_IDS);
  acl_free(acl);
  if (text == nullptr) return "";
  std::string out = text;
  acl_free(text);
  return out;
}

bool has_access_list(const std::filesystem::path& path) {
  for (const char* name : {"system.posix_acl_access", "system.posix_acl_default"}) {
    if (::lgetxattr(path.c_str(), name, nullptr, 0) >= 0) return true;
  }
  return false;
}

}  // namespace quarn::testing
