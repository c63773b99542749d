/*
 * Wraps the system loader's dlopen and dlsym so that a null result becomes an Error; the handle
 * from OpenDynLib is what DynSymbol searches.
 */
#include "base/dynlib.h"

#include <dlfcn.h>

namespace orim::base {

Result<DynLib> OpenDynLib(const char* soname, std::string_view what) {
  void* h = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    // dlerror forgets its message once read, so it is called only once.
    const char* why = ::dlerror();
    return Errorf("the {} library {} cannot be loaded: {}", what, soname, why != nullptr ? why : "not found");
  }
  return DynLib{h, soname};
}

Result<void*> DynSymbol(const DynLib& lib, const char* name) {
  void* p = ::dlsym(lib.handle, name);
  if (p == nullptr) return Errorf("the library {} has no function {}", lib.soname, name);
  return p;
}

}  // namespace orim::base
