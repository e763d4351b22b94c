// Folders only this user may use, in places every user shares (/tmp).
//
// A fixed name in a shared folder can be made first by any local user: a
// link to a folder of the victim's, or a folder the planter can read or
// write. A private folder is therefore made with mode 0700 when missing,
// and an existing one is used only when it is a real folder (not a link),
// owned by this user (the effective uid) and closed to group and others.
//
// Threads: no state; safe from any thread.
#pragma once

#include <string>

#include "base/error.h"

namespace vorlan::base {

// Makes path, mode 0700, when it is missing (its parent must exist), and
// checks it. Errors: the mkdir's or lstat's, or "refusing <what> <path>: it
// is a symbolic link", "...: it is not a directory", "...: it is owned by
// another user", "...: it is open to group or others".
Result<void> MakePrivateDir(const std::string& path, std::string_view what = "private folder");

// The user's own folder "<parent>/vorlan-<uid>", made private with
// MakePrivateDir.
Result<std::string> UserPrivateFolder(const std::string& parent = "/tmp");

}  // namespace vorlan::base
