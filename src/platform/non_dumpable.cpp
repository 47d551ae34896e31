#include "platform/non_dumpable.h"

#include <sys/prctl.h>

namespace tavrin::platform {

void make_non_dumpable() { (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); }

}  // namespace tavrin::platform
