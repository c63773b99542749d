// A small layer over libpq (opened on first use, pqlib.h): a connection, statements with positional text
// parameters, row-by-row reading and the COPY FROM STDIN protocol. Every
// error text is passed through Redact by the caller's wrapping.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pgcopy/pqlib.h"

namespace orim::pgcopy {

using Param = std::optional<std::string>;  // nullopt: NULL
using Params = std::vector<Param>;

// One row of a text-format result.
class PgRow {
 public:
  PgRow(const PqLib& pq, const PGresult* r, int row) : pq_(pq), r_(r), row_(row) {}
  int Columns() const { return pq_.PQnfields(r_); }
  bool IsNull(int c) const { return pq_.PQgetisnull(r_, row_, c) != 0; }
  std::string_view Text(int c) const {
    return std::string_view(pq_.PQgetvalue(r_, row_, c), static_cast<size_t>(pq_.PQgetlength(r_, row_, c)));
  }

 private:
  const PqLib& pq_;
  const PGresult* r_;
  int row_;
};

using PgRowFunc = std::function<Result<void>(const PgRow&)>;

class PgConn {
 public:
  // Connects; the error is libpq's message on one line (or why libpq
  // cannot be loaded). Every error of a connection is one line too; the
  // server's notices are kept rather than printed (libpq writes them on
  // standard error), and the last one joins the error that follows when
  // the connection is lost, as it tells why (a server shutting down says
  // "terminating connection ..." before it goes).
  static Result<std::unique_ptr<PgConn>> Connect(const std::string& conninfo);
  ~PgConn();
  PgConn(const PgConn&) = delete;
  PgConn& operator=(const PgConn&) = delete;

  // Runs one statement with parameters (or, without, a whole script).
  Result<void> Exec(std::string_view sql, const Params& params = {});
  Result<void> ExecScript(std::string_view sql);
  // Runs a query and hands each row to fn, one row at a time.
  Result<void> Query(std::string_view sql, const Params& params, const PgRowFunc& fn);
  // The first column of the first row of a query, as text (nullopt: NULL or no row).
  Result<std::optional<std::string>> QueryValue(std::string_view sql, const Params& params = {});

  // COPY ... FROM STDIN in text format: Begin, Put any number of times,
  // End (which also reports the server's verdict).
  Result<void> CopyBegin(std::string_view sql);
  Result<void> CopyPut(std::string_view data);
  Result<void> CopyEnd();

 private:
  PgConn(const PqLib& pq, PGconn* c) : pq_(pq), c_(c) {}
  static void OnNotice(void* self, const PGresult* r);
  Error LastError() const;
  Error ResultError(const PGresult* r) const;
  Error Failure(const char* text) const;
  const PqLib& pq_;
  PGconn* c_;
  std::string notice_;  // the server's last notice, its message alone
};

// libpq's message on one line: its continuation lines (indented with a
// tab) joined with a blank, other lines with "; ", the ends trimmed.
std::string OneLine(std::string_view msg);

// Appends a value to a COPY text-format line with its escapes.
void AppendCopyText(std::string& line, std::string_view value);

}  // namespace orim::pgcopy
