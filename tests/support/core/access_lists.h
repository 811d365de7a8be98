#pragma once

// POSIX access lists of the files a test arranges and checks, in their short text form
// ("u::rwx,u:1001:rwx,g::---,m::---,o::---").

#include <filesystem>
#include <string>
#include <vector>

namespace quarn::testing {

enum class ListKind { Access, Default };

// Sets the list of `kind` of `path` from `text` (every entry given, the mask too where there are
// named entries: nothing is worked out). A test failure when it cannot.
void set_access_list(const std::filesystem::path& path, const std::string& text,
                     ListKind kind = ListKind::Access);

// The list of `kind` of `path` as text, its entries in the system's order; "" for a file without a
// default list (or one that cannot be read).
std::string access_list_text(const std::filesystem::path& path, ListKind kind = ListKind::Access);

// Whether `path` carries a list of its own (entries beyond its mode, or a default list).
bool has_access_list(const std::filesystem::path& path);

// The commands a refusal prints between parentheses, each as an operator copies it: from
// "setfacl" to the closing parenthesis outside single quotes.
std::vector<std::string> printed_setfacl_commands(const std::string& text);

// Runs `command` with `sh -c` in the folder `cwd`, as an operator's root shell would, for at most
// half a minute; gives its exit status (-1 when it did not end or could not start) and appends
// what it printed to `output`.
int run_in_shell(const std::string& command, const std::filesystem::path& cwd,
                 std::string* output = nullptr);

}  // namespace quarn::testing
