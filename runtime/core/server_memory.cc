#include "runtime/core/server_memory.h"

#include <malloc.h>

#include "runtime/core/kept_buffers.h"
#include "runtime/core/large_pages.h"
#include "runtime/core/working_memory.h"

namespace zyvo::rt::impl {

void use_server_memory_settings() {
#if defined(__GLIBC__)
  // Every buffer the budget charges is mapped on its own and unmapped when freed, so that the
  // resident memory follows what the requests in flight hold. Left to itself, glibc raises this
  // threshold to the largest buffer freed so far (up to 32 MiB) and keeps such buffers in each
  // thread's arena once freed, where a few threads' arenas together outgrow the budget.
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kChargedBytes));
  // Fresh pages for every large buffer, then: in huge pages, so that they fault a few times
  // rather than once every 4 KiB. A row block's buffers are kept by its worker for its next
  // block, and a large answer's for the next request of that size while the budget has room:
  // what the mapping costs is paid once, not once a block.
  enable_large_pages();
  KeptBuffers::enable();
#endif
}

}  // namespace zyvo::rt::impl
