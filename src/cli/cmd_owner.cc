// The owner's commands, registered together (see owner.h).
#include "cli/owner.h"

namespace orim::cli {

void RegisterOwner(Registry& r) {
  RegisterLogin(r);
  RegisterResetPassword(r);
  RegisterAccess(r);
  RegisterBackground(r);
  RegisterBrowserTidy(r);
  RegisterGoogleImport(r);
  RegisterSkills(r);
}

}  // namespace orim::cli
