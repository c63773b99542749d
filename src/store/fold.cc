#include "store/connections.h"

namespace orim::store {

void RegisterFunctions() {}

}  // namespace orim::store
