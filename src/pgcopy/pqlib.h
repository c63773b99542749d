// libpq, opened on first use: only the db copy commands talk to PostgreSQL,
// so the library (and the Kerberos, LDAP and TLS libraries behind it) stays
// out of every other process, the idle server's first.
#pragma once

#include <libpq-fe.h>

#include "base/dynlib.h"

namespace orim::pgcopy {

// The libpq functions pg.cc calls.
#define ORIM_PQ_FUNCTIONS(X) \
  X(PQcancel)                \
  X(PQclear)                 \
  X(PQconnectdb)             \
  X(PQerrorMessage)          \
  X(PQexec)                  \
  X(PQexecParams)            \
  X(PQfinish)                \
  X(PQfreeCancel)            \
  X(PQgetCancel)             \
  X(PQgetResult)             \
  X(PQgetisnull)             \
  X(PQgetlength)             \
  X(PQgetvalue)              \
  X(PQnfields)               \
  X(PQntuples)               \
  X(PQputCopyData)           \
  X(PQputCopyEnd)            \
  X(PQresultErrorField)      \
  X(PQresultErrorMessage)    \
  X(PQresultStatus)          \
  X(PQsendQueryParams)       \
  X(PQsetNoticeReceiver)     \
  X(PQsetSingleRowMode)      \
  X(PQstatus)

struct PqLib {
  ORIM_PQ_FUNCTIONS(ORIM_DYNLIB_MEMBER)
};

// One attempt at opening soname as libpq and filling the table.
orim::Result<PqLib> OpenPq(const char* soname);

// libpq.so.5's table, looked up once for the process.
orim::Result<const PqLib*> Pq();

}  // namespace orim::pgcopy
