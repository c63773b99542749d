// libarchive, opened on first use: only unpacking an archive (a tool
// bundle here, a skill archive in skillcatalog) reads one, so a server that
// unpacks nothing maps neither it nor the compression and XML libraries
// behind it.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include "base/dynlib.h"

namespace orim::bundle {

// The libarchive functions the readers call, each under its own name.
#define ORIM_ARCHIVE_FUNCTIONS(X)                                                                          \
  X(archive_entry_filetype)                                                                                \
  X(archive_entry_hardlink)                                                                                \
  X(archive_entry_pathname)                                                                                \
  X(archive_entry_perm)                                                                                    \
  X(archive_entry_size)                                                                                    \
  X(archive_error_string)                                                                                  \
  X(archive_filter_code)                                                                                   \
  X(archive_read_data)                                                                                     \
  X(archive_read_free)                                                                                     \
  X(archive_read_new)                                                                                      \
  X(archive_read_next_header)                                                                              \
  X(archive_read_open)                                                                                     \
  X(archive_read_open_filename)                                                                            \
  X(archive_read_support_filter_gzip)                                                                      \
  X(archive_read_support_format_tar)                                                                       \
  X(archive_read_support_format_zip_seekable)                                                              \
  X(archive_set_error)

struct ArchiveLib {
  ORIM_ARCHIVE_FUNCTIONS(ORIM_DYNLIB_MEMBER)
};

// The archive readers' table (libarchive.so.13), opened on the first unpack
// and kept.
orim::Result<const ArchiveLib*> ArchiveLibrary();

}  // namespace orim::bundle
