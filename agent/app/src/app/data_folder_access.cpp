#include "app/data_folder_access.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/data_dir.h"
#include "logger/logger.h"

namespace quarn::app::service {

namespace {

// The service's own log target: these lines belong to its start.
constexpr std::string_view kLogTarget = "quarn::service::windows_service_wrapper";

namespace ac = platform::access_control;

// An entry's SID and type, as listed from a folder.
struct ListedEntry {
  ac::Sid sid;
  ac::AceType type;
};

ac::Acl without(const ac::Acl& acl, const ac::Sid& sid, ac::AceType type) {
  ac::Acl out;
  for (const ac::Ace& ace : acl) {
    if (ace.type == type && ace.sid && *ace.sid == sid) continue;
    out.push_back(ace);
  }
  return out;
}

// Every entry of the DACL and the SACL that names a SID.
std::vector<ListedEntry> listed_entries(const ac::SecurityDescriptor& sd) {
  std::vector<ListedEntry> entries;
  for (const auto* acl : {&sd.dacl, &sd.sacl}) {
    if (!*acl) continue;
    for (const ac::Ace& ace : **acl) {
      if (ace.sid) entries.push_back({*ace.sid, ace.type});
    }
  }
  return entries;
}

// Removes every entry with this SID and type from the DACL and the SACL and writes both back.
core::Result<void, std::uint32_t> remove_entries(ac::SecurityApi& api, const std::string& folder,
                                                 const ListedEntry& entry) {
  auto sd = api.get(folder);
  if (!sd) return core::fail(sd.error());
  if (sd->dacl) {
    auto written = api.set_dacl(folder, without(*sd->dacl, entry.sid, entry.type), true);
    if (!written) return core::fail(written.error());
  }
  if (sd->sacl) {
    auto written = api.set_sacl(folder, without(*sd->sacl, entry.sid, entry.type));
    if (!written) return core::fail(written.error());
  }
  return {};
}

// Removes the listed entries one by one, each read afresh; a failed removal is logged and the
// next goes on.
void remove_listed_entries(ac::SecurityApi& api, const std::string& folder,
                           const std::vector<ListedEntry>& entries) {
  for (const ListedEntry& entry : entries) {
    if (auto removed = remove_entries(api, folder, entry); !removed) {
      QLOG_ERROR("Failed to remove ACL entry, '{}': '{}'. Error code: {}", entry.sid.text,
                 ac::ace_type_name(entry.type), removed.error());
    }
  }
}

// Sets an access-allowed entry for `sid`: an explicit allowed entry of that SID is replaced,
// otherwise the entry goes before the first inherited one (last when there is none).
core::Result<void, std::uint32_t> allow(ac::SecurityApi& api, const std::string& folder,
                                        const ac::SecurityDescriptor& current, const ac::Sid& sid,
                                        std::uint32_t mask, std::uint8_t flags) {
  const ac::Ace entry{ac::AceType::AccessAllow, flags, mask, sid};
  ac::Acl dacl = current.dacl.value_or(ac::Acl{});
  auto is_inherited = [](const ac::Ace& ace) { return (ace.flags & ac::kInheritedAce) != 0; };
  auto same = std::find_if(dacl.begin(), dacl.end(), [&](const ac::Ace& ace) {
    return !is_inherited(ace) && ace.type == ac::AceType::AccessAllow && ace.sid == sid;
  });
  if (same != dacl.end()) {
    *same = entry;
  } else {
    dacl.insert(std::find_if(dacl.begin(), dacl.end(), is_inherited), entry);
  }
  return api.set_dacl(folder, dacl, true);
}

constexpr std::uint8_t kInherit = ac::kObjectInherit | ac::kContainerInherit;

core::Result<ac::SecurityDescriptor> read_access_list(ac::SecurityApi& api,
                                                      const std::string& folder) {
  auto sd = api.get(folder);
  if (!sd) {
    return core::fail(
        fmt::format("Unable to read the access list of {}. Error code: {}", folder, sd.error()));
  }
  return std::move(*sd);
}

core::Result<ac::Sid> well_known_sid(std::string_view text) {
  auto sid = ac::convert_string_sid(text);
  if (!sid)
    return core::fail(
        fmt::format("Unable to convert the SID {}. Error code: {}", text, sid.error()));
  return std::move(*sid);
}

// Administrators get full access to the folder (read afresh after the removals).
void authorize_admins(ac::SecurityApi& api, const std::string& folder, const ac::Sid& admins) {
  auto current = api.get(folder);
  core::Result<void, std::uint32_t> admins_set =
      current ? allow(api, folder, *current, admins, ac::kFileAllAccess, kInherit)
              : core::Result<void, std::uint32_t>(core::fail(current.error()));
  if (!admins_set) QLOG_ERROR("Failed to authorize admins. Error code: {}", admins_set.error());
}

// The steps of the reset; the error is the failure that ended it.
core::Status reset_access_list(ac::SecurityApi& api, const std::string& data_folder_text) {
  auto sd = read_access_list(api, data_folder_text);
  if (!sd) return core::fail(std::move(sd).error());
  remove_listed_entries(api, data_folder_text, listed_entries(*sd));
  auto admins = well_known_sid(ac::kAdministratorsSid);
  if (!admins) return core::fail(std::move(admins).error());
  auto users = well_known_sid(ac::kUsersSid);
  if (!users) return core::fail(std::move(users).error());
  authorize_admins(api, data_folder_text, *admins);

  const std::string downloads = data_folder_text + "/Downloads";
  auto downloads_sd = read_access_list(api, downloads);
  if (!downloads_sd) return core::fail(std::move(downloads_sd).error());
  auto users_set = allow(api, downloads, *downloads_sd, *users, ac::kFileReadAttributes, kInherit);
  if (!users_set) QLOG_ERROR("Failed to authorize users. Error code: {}", users_set.error());
  return {};
}

}  // namespace

void set_data_folder_permissions() {
  auto api = ac::posix_security_api();
  std::string folder = core::data_dir::root().string();
  set_data_folder_permissions(*api, folder + "/");
}

void set_data_folder_permissions(ac::SecurityApi& api, const std::string& data_folder_text) {
  // The failure that ended the reset is logged on its own, as the last line.
  if (core::Status reset = reset_access_list(api, data_folder_text); !reset) {
    QLOG_ERROR("{}", reset.error().message());
  }
}

}  // namespace quarn::app::service
