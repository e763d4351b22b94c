// How the program's allocator treats large blocks.
#pragma once

namespace vorlan::base {

// Maps every block of a megabyte or more on its own, and unmaps it when it
// is freed. By default glibc raises that threshold to the size of each large
// block freed (up to 32 MB), so the next buffers of a large reading (a git
// listing of a million paths, the names kept of them) come from the heaps of
// the threads that asked, where what is freed stays resident and one
// thread's free room is no use to another. Called at the start of main.
void MapLargeBlocksApart();

}  // namespace vorlan::base
