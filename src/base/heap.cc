#include "base/heap.h"

#include <malloc.h>

namespace vorlan::base {

void MapLargeBlocksApart() {
  // A fixed threshold also turns off glibc's own raising of it.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
}

}  // namespace vorlan::base
