#pragma once

// One agent per data folder, in both modes: the claim a running agent holds on its data folder
// for the rest of its process. The settings commands take no claim; they may run beside the
// agent.

#include <string_view>

namespace quarn::app {

enum class DataFolderClaim {
  Held,             // this process holds the folder (also when it already did)
  AnotherInstance,  // another agent runs on the folder
  Unchecked,        // the claim could not be tried (the lock file is unusable); the start goes on
};

// The text of the instance check, naming the agent by its display name.
inline constexpr std::string_view kAnotherInstanceText =
    "There's currently another instance of the KIV Lumo Agent running";

// Makes the data folder the agent's own (created 0700 when missing) and claims it for the rest of
// the process. A folder this account cannot open or own is fatal ("Unable to use the data
// folder: <reason>"), with advice on standard error. Blocks briefly.
DataFolderClaim claim_data_folder();

}  // namespace quarn::app
