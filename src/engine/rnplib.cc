/*
 * Binds the functions listed in ORIM_RNP_FUNCTIONS from librnp.so.0 and hands out the table
 * through Rnp().
 */
#include "engine/rnplib.h"

namespace orim::engine {

namespace {

orim::Result<void> Bind(const base::DynLib& h, RnpLib& lib) {
  ORIM_RNP_FUNCTIONS(ORIM_DYNLIB_BIND)
  return Ok();
}

}  // namespace

orim::Result<const RnpLib*> Rnp() { return base::OnceDynTable<RnpLib>("librnp.so.0", "OpenPGP (librnp)", Bind); }

}  // namespace orim::engine
