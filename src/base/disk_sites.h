// How the program goes to the disk, and the places that hold descriptors of
// their own. Three ways, each for its own files:
//
//   the seam        base::FileSystem (vfs.h): the user's workspace as the
//                   tools read and write it, so a chroot view confines it and
//                   fault tests reach every step;
//   whole files     file_io.h, atomic_file.h and twin_file.h on the real disk:
//                   the program's own files (configuration, sessions, logs,
//                   caches, downloads) at paths it made itself;
//   descriptors     open/openat/fopen of one's own, only where the descriptor
//                   is the job: a lock held on it, a log appended to by
//                   several writers, a walk that opens each step below the
//                   folder it checked (O_NOFOLLOW, *at), a file made with its
//                   exclusive create or mode, a pseudo-terminal, /proc, or a
//                   stream handed to a library that takes a FILE*.
//
// Each place of the third kind is listed here with why. No program file
// reads or writes files through iostreams: a failed open or read there is
// an empty text rather than an error. A source scan (disk_sites_test.cc)
// keeps the list and the tree in step: a new descriptor of one's own must be
// listed, a listed file that no longer opens one must leave the list.
#pragma once

#include <span>
#include <string_view>

namespace vorlan::base {

struct DiskSite {
  std::string_view file;  // below src/
  std::string_view why;   // what the descriptor gives that the other ways do not
};

std::span<const DiskSite> DiskSites();

}  // namespace vorlan::base
