// The release overrides of the library as built: none. Kept alone in its
// file so that the end-to-end program can link its own form in its place.
#include "selfupdate/selfupdate.h"

namespace orim::selfupdate {

BuildOverrides BuildPolicy() { return {}; }

}  // namespace orim::selfupdate
