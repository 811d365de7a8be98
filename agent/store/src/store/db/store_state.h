#pragma once

// Whether the agent's store exists, asked without creating anything: the settings commands run
// no migration, so before the agent's first start they have no store to work on.

#include <filesystem>

#include "core/error.h"

namespace quarn::store::db {

enum class StoreState {
  Ready,     // the database file holds the settings table
  NoFolder,  // the data folder does not exist
  NoFile,    // the folder exists, the database file does not
  NoSchema,  // the file exists but holds no settings table (the agent never started on it)
  NoAccess,  // this account may not look into the folder or open the file (not the agent's own)
};

// Looks at the data folder and opens the database file read-only; creates nothing. A file that
// this account may not reach or open is NoAccess; one that cannot be opened or read for another
// reason counts as NoSchema. Blocks briefly.
StoreState store_state();

// What the agent's start refuses of the data folder and the database files, checked without
// creating or opening anything: a link in the place of the folder or of a file, or a folder or
// file of another account. The error is the start's own line ("Unable to use the data folder:
// Refusing folder ...: not a folder (a link?)", "Unable to use the database: Refusing ...: it is
// a link"). A database file that passes is made 0600, as the start makes it.
core::Status check_store_files();

}  // namespace quarn::store::db
