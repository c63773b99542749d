/*
 * Fills a table of libpq function pointers from the macro list in pqlib.h: OpenPq takes the
 * caller's library name, Pq uses the fixed one.
 */
#include "pgcopy/pqlib.h"

namespace orim::pgcopy {

namespace {

constexpr const char* kSoname = "libpq.so.5";
constexpr const char* kWhat = "PostgreSQL client (libpq)";

orim::Result<void> Bind(const base::DynLib& h, PqLib& lib) {
  ORIM_PQ_FUNCTIONS(ORIM_DYNLIB_BIND)
  return Ok();
}

}  // namespace

orim::Result<PqLib> OpenPq(const char* soname) { return base::OpenDynTable<PqLib>(soname, kWhat, Bind); }

orim::Result<const PqLib*> Pq() { return base::OnceDynTable<PqLib>(kSoname, kWhat, Bind); }

}  // namespace orim::pgcopy
