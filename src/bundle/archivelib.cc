/*
 * Loads libarchive on first use through OnceDynTable, with Bind filling the table from the
 * functions ORIM_ARCHIVE_FUNCTIONS lists.
 */
#include "bundle/archivelib.h"

namespace orim::bundle {

namespace {

orim::Result<void> Bind(const base::DynLib& h, ArchiveLib& lib) {
  ORIM_ARCHIVE_FUNCTIONS(ORIM_DYNLIB_BIND)
  return Ok();
}

}  // namespace

orim::Result<const ArchiveLib*> ArchiveLibrary() {
  return base::OnceDynTable<ArchiveLib>("libarchive.so.13", "archive (libarchive)", Bind);
}

}  // namespace orim::bundle
