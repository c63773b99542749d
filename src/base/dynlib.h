// A shared library opened at run time, for one the process needs on a few
// paths only: until it is first used it (and what it depends on) maps
// nothing. The module that uses a library keeps a table of the functions it
// calls and looks them up once (engine/rnplib.h, bundle/archivelib.h).
#pragma once

#include <string_view>

#include "base/error.h"

namespace orim::base {

struct DynLib {
  void* handle = nullptr;  // open until the process ends
  const char* soname = nullptr;
};

// Opens soname with its symbols resolved now; the error names the library,
// what it is for and the loader's reason.
Result<DynLib> OpenDynLib(const char* soname, std::string_view what);

// The address of the function name in lib; an error names both.
Result<void*> DynSymbol(const DynLib& lib, const char* name);

// Sets fn to the function name of lib.
template <class F>
Result<void> DynBind(const DynLib& lib, F*& fn, const char* name) {
  void* p = TRY(DynSymbol(lib, name));
  fn = reinterpret_cast<F*>(p);
  return Ok();
}

// A table of the functions one library gives: the struct is
//   struct FooLib { FOO_FUNCTIONS(ORIM_DYNLIB_MEMBER) };
// with FOO_FUNCTIONS(X) listing X(name) for each, and Bind fills it:
//   Result<void> Bind(const DynLib& h, FooLib& lib) { FOO_FUNCTIONS(ORIM_DYNLIB_BIND) return Ok(); }
#define ORIM_DYNLIB_MEMBER(f) decltype(&::f) f = nullptr;
#define ORIM_DYNLIB_BIND(f) TRY(::orim::base::DynBind(h, lib.f, #f));

template <class Lib>
using DynBinder = Result<void> (*)(const DynLib&, Lib&);

// One attempt at opening soname and filling its table.
template <class Lib>
Result<Lib> OpenDynTable(const char* soname, std::string_view what, DynBinder<Lib> bind) {
  const DynLib h = TRY(OpenDynLib(soname, what));
  Lib lib;
  TRY(bind(h, lib));
  return lib;
}

// The table of Lib, opened once for the process (threads that ask at once
// share the one attempt); a failed attempt's error is every caller's.
template <class Lib>
Result<const Lib*> OnceDynTable(const char* soname, std::string_view what, DynBinder<Lib> bind) {
  static const Result<Lib> lib = OpenDynTable<Lib>(soname, what, bind);
  if (!lib) return std::unexpected(lib.error());
  return &*lib;
}

}  // namespace orim::base
