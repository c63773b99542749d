// This system has no Win32 layer: jobs are process groups (job_posix.cc).
#include "winproc/win32.h"

namespace orim::winproc::win32 {

Api* System() { return nullptr; }

}  // namespace orim::winproc::win32
