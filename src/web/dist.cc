#include "web/web.h"

namespace orim::web {

extern const EmbeddedTable kDistTable;  // generated from ORIM_UI_DIST

const EmbeddedTable& EmbeddedDist() { return kDistTable; }

}  // namespace orim::web
