#include "web/PasswordWork.h"

#include <sys/resource.h>
#include <unistd.h>

namespace quorvel {

void PasswordWork::LowerThreadPriority() {
    // Ten steps of niceness: the scheduler then gives I/O threads about ten
    // times the share of a busy hashing thread.
    thread_local bool lowered = false;
    if (lowered) return;
    lowered = true;
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
}

}  // namespace quorvel
