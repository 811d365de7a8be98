#pragma once

// How the Linux stand-ins make the folders the agent is missing (the data folder and the folders
// above it, the download location and the folders on the way to it), and the trust rule for the
// folder they are made in. Only _linux.cpp files include this.
//
// A folder is made from a held descriptor of the folder it goes in, never by a path: a path is
// resolved again at every call, and an account that can rename a folder on it can lead the
// second call (the one that sets the mode and drops inherited entries) to a folder the agent did
// not make. What is made in a folder takes what that folder hands down, so the folder must be
// one no other account can change or hand write rights through.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/error.h"
#include "platform/descriptors_linux.h"

namespace quarn::platform::made_folders {

// Why what the agent makes in the folder open as `fd` could be written by another account: its
// default list gives such an account write ("its default access list lets user id 1000 write"),
// and everything made there would take that entry. Empty when nothing does (also on a file
// system without access lists). Error: the system's error text.
core::Result<std::string> inherited_writer(int fd);

// The trust rule for the folder open as `fd` (shown as `shown` in the texts): it belongs to root
// or the agent's account ("'/srv' belongs to another account (user id 1000)"), and no other
// account may write in it ("'/srv' may be written by other accounts (mode 0775)") unless it is
// root's and sticky and not `last`. `last` (the folder the agent works in) also must have no
// default list that lets another account write ("'/srv/dl' may be written by other accounts (its
// default access list lets user id 1000 write)").
core::Status check_trusted(int fd, const std::filesystem::path& shown, bool last);

// Why a step of `make_folder` failed: the folder it was to be made in is not trusted (`why` is
// the rule's text, naming that folder), or the system's error (`why` is its text) making the
// folder, opening it, or setting it up.
struct MakeFailure {
  enum class Step { Refused, Make, Open, Settle };
  Step step = Step::Make;
  std::string why;
};

// Makes the folder `name` (one plain part) in the folder held as `parent` (shown as `shown`):
// `parent` must pass the trust rule as a folder on the way (root's sticky folder will do) and
// hand no other account write through its default list. The folder made is opened without
// following a link and given `mode` (whatever the umask) and no entry `parent` hands down; it is
// held as an O_PATH descriptor. Nothing: a folder (or anything else) of that name was there
// already, made meanwhile by someone else, and is left exactly as it is; the caller opens it as
// it opens an existing one. A folder made and not set up (its open or its settings failed) is
// removed again. Blocks.
core::Result<std::optional<descriptors::Fd>, MakeFailure> make_folder(
    int parent, const std::filesystem::path& shown, const std::string& name, unsigned mode);

namespace testing {

// Where `make_folder` calls the hook: before the mkdirat, between the mkdirat and the open, and
// between the open and the settings.
enum class Point { BeforeMake, BeforeOpen, BeforeSettle };

// Called, when set, at each point with the folder made in and the name. It may change the file
// system (a folder made meanwhile, a folder swapped for a link); a result other than 0 is taken as
// the errno of the step that follows, for failures the system gives on no demand. Tests only:
// set it before the calls and clear it (an empty hook) after; not for concurrent use.
using Hook = std::function<int(Point, int parent, const std::string& name)>;
void set_hook(Hook hook);

}  // namespace testing

}  // namespace quarn::platform::made_folders
