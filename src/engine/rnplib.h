// librnp, opened on first use: the server needs OpenPGP only to check an
// engine it downloads, so the library (and Botan and json-c behind it) stays
// out of a process that never does.
#pragma once

#include <rnp/rnp.h>

#include "base/dynlib.h"

namespace orim::engine {

// The librnp functions the verifier calls, each under its own name.
#define ORIM_RNP_FUNCTIONS(X)                                                                              \
  X(rnp_buffer_destroy)                                                                                    \
  X(rnp_dearmor)                                                                                           \
  X(rnp_ffi_create)                                                                                        \
  X(rnp_ffi_destroy)                                                                                       \
  X(rnp_ffi_set_log_fd)                                                                                    \
  X(rnp_identifier_iterator_create)                                                                        \
  X(rnp_identifier_iterator_destroy)                                                                       \
  X(rnp_identifier_iterator_next)                                                                          \
  X(rnp_input_destroy)                                                                                     \
  X(rnp_input_from_memory)                                                                                 \
  X(rnp_key_get_fprint)                                                                                    \
  X(rnp_key_get_primary_fprint)                                                                            \
  X(rnp_key_handle_destroy)                                                                                \
  X(rnp_key_is_primary)                                                                                    \
  X(rnp_key_is_sub)                                                                                        \
  X(rnp_load_keys)                                                                                         \
  X(rnp_locate_key)                                                                                        \
  X(rnp_op_verify_destroy)                                                                                 \
  X(rnp_op_verify_detached_create)                                                                         \
  X(rnp_op_verify_execute)                                                                                 \
  X(rnp_op_verify_get_signature_at)                                                                        \
  X(rnp_op_verify_get_signature_count)                                                                     \
  X(rnp_op_verify_signature_get_key)                                                                       \
  X(rnp_op_verify_signature_get_status)                                                                    \
  X(rnp_output_destroy)                                                                                    \
  X(rnp_output_memory_get_buf)                                                                             \
  X(rnp_output_to_memory)                                                                                  \
  X(rnp_result_to_string)

// The table of librnp entry points, with one member for each name in the list above. The list is
// expanded twice: here to declare the members, and in Bind in rnplib.cc to fill them, so the two
// cannot drift apart. To call a further librnp function, add one X line to the list; nothing else
// needs to change. The members keep the C names, so a call through the table reads like a direct
// one, as in R().rnp_dearmor(in.h, out.h) in verify.cc.
struct RnpLib {
  // Each X(name) turns into ORIM_DYNLIB_MEMBER(name), so X(rnp_dearmor) declares the member
  // rnp_dearmor. The list puts no separator between its entries and this line ends without a
  // semicolon, so a macro passed as X has to bring its own punctuation. The backslashes join the
  // list into one line: an entry added after the last one needs a backslash on the line before it.
  ORIM_RNP_FUNCTIONS(ORIM_DYNLIB_MEMBER)
};

// librnp.so.0's table, looked up once for the process.
orim::Result<const RnpLib*> Rnp();

}  // namespace orim::engine
