// The program's page probe: none. The end-to-end program links its own in
// place of this one.
#include "gtk_shell.h"

namespace orim::desktop {

void StartPageProbe(const PageEval&) {}

}  // namespace orim::desktop
