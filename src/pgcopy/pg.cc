/*
 * Wraps one libpq connection, calling libpq through the function table that Pq() supplies. Connect
 * opens the connection and installs the notice receiver; statements then send their parameters as
 * text, and each result is freed by its ResultPtr. Query and CopyEnd read results until libpq
 * returns null, which it requires before the next command. A COPY runs as CopyBegin, CopyPut and
 * CopyEnd in that order. Failures go through Failure, which makes one line of the message and may
 * add the last notice.
 */
#include "pgcopy/pg.h"

namespace orim::pgcopy {
namespace {

// PQclear is reached through the function table, so the deleter carries a pointer to it. A null
// result is never passed here, as unique_ptr skips the deleter then.
struct ResultFree {
  const PqLib* pq;
  void operator()(PGresult* r) const { pq->PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultFree>;

ResultPtr own(const PqLib& pq, PGresult* r) { return ResultPtr(r, ResultFree{&pq}); }

struct Bound {
  std::vector<const char*> values;
};

// The pointers borrow from params, which must outlive the libpq call. A null pointer is how libpq
// is told of an SQL NULL.
Bound bind(const Params& params) {
  Bound b;
  b.values.reserve(params.size());
  for (const auto& p : params) b.values.push_back(p ? p->c_str() : nullptr);
  return b;
}

}  // namespace

std::string OneLine(std::string_view msg) {
  std::string out;
  size_t i = 0;
  while (i < msg.size()) {
    const char ch = msg[i];
    if (ch != '\n' && ch != '\r') {
      out += ch;
      ++i;
      continue;
    }
    while (i < msg.size() && (msg[i] == '\n' || msg[i] == '\r')) ++i;
    // "a", newline, tab, "b", newline, "c", newline gives "a b; c": the tab marks a continuation,
    // and the last newline adds nothing because no text follows.
    const bool continued = i < msg.size() && (msg[i] == '\t' || msg[i] == ' ');
    while (i < msg.size() && (msg[i] == '\t' || msg[i] == ' ')) ++i;
    if (i < msg.size() && !out.empty()) out += continued ? " " : "; ";
  }
  while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
  return out;
}

Result<std::unique_ptr<PgConn>> PgConn::Connect(const std::string& conninfo) {
  const PqLib& pq = *TRY(Pq());
  PGconn* c = pq.PQconnectdb(conninfo.c_str());
  if (c == nullptr) return Error("out of memory");
  if (pq.PQstatus(c) != CONNECTION_OK) {
    std::string msg = OneLine(pq.PQerrorMessage(c) ? pq.PQerrorMessage(c) : "");
    // libpq wants PQfinish even after a failed connect. The message lives in the connection, so it
    // is copied first.
    pq.PQfinish(c);
    return Error(std::move(msg));
  }
  auto conn = std::unique_ptr<PgConn>(new PgConn(pq, c));
  // The receiver keeps a raw pointer to the PgConn, which stays valid because the object is on the
  // heap and cannot be copied.
  pq.PQsetNoticeReceiver(c, &PgConn::OnNotice, conn.get());
  // Floats travel as text: ask for the shortest exact digits.
  TRY(conn->Exec("SET extra_float_digits = 3"));
  return conn;
}

PgConn::~PgConn() { pq_.PQfinish(c_); }

void PgConn::OnNotice(void* self, const PGresult* r) {
  auto* conn = static_cast<PgConn*>(self);
  const char* primary = conn->pq_.PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  conn->notice_ = OneLine(primary ? primary : conn->pq_.PQresultErrorMessage(r));
}

Error PgConn::Failure(const char* text) const {
  std::string msg = OneLine(text ? text : "");
  // The notice is added only once the connection is lost, and only if the message doesn't already
  // contain it.
  if (pq_.PQstatus(c_) == CONNECTION_BAD && !notice_.empty() && msg.find(notice_) == std::string::npos) {
    msg += " (the server said: " + notice_ + ")";
  }
  return Error(std::move(msg));
}

Error PgConn::LastError() const { return Failure(pq_.PQerrorMessage(c_)); }

Error PgConn::ResultError(const PGresult* r) const { return Failure(pq_.PQresultErrorMessage(r)); }

Result<void> PgConn::Exec(std::string_view sql, const Params& params) {
  std::string q(sql);
  Bound b = bind(params);
  // PQexecParams takes a single statement, even without parameters; scripts go through ExecScript.
  // The null type list leaves the parameter types to the server, and the final 0 asks for text
  // results.
  ResultPtr r = own(pq_, pq_.PQexecParams(c_, q.c_str(), static_cast<int>(b.values.size()), nullptr, b.values.data(),
                           nullptr, nullptr, 0));
  if (!r) return LastError();
  auto st = pq_.PQresultStatus(r.get());
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) return ResultError(r.get());
  return Ok();
}

Result<void> PgConn::ExecScript(std::string_view sql) {
  std::string q(sql);
  // PQexec runs every statement of the text and returns the last result;
  // the first failure ends the script.
  ResultPtr r = own(pq_, pq_.PQexec(c_, q.c_str()));
  if (!r) return LastError();
  auto st = pq_.PQresultStatus(r.get());
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK && st != PGRES_EMPTY_QUERY) return ResultError(r.get());
  return Ok();
}

Result<void> PgConn::Query(std::string_view sql, const Params& params, const PgRowFunc& fn) {
  std::string q(sql);
  Bound b = bind(params);
  if (pq_.PQsendQueryParams(c_, q.c_str(), static_cast<int>(b.values.size()), nullptr, b.values.data(), nullptr,
                        nullptr, 0) == 0) {
    return LastError();
  }
  // This must come straight after the send and before the first PQgetResult, or libpq would gather
  // the whole result in memory.
  pq_.PQsetSingleRowMode(c_);
  std::optional<Error> failed;
  for (;;) {
    ResultPtr r = own(pq_, pq_.PQgetResult(c_));
    if (!r) break;
    if (failed) continue;  // drain the rest
    auto st = pq_.PQresultStatus(r.get());
    // In single-row mode each row is its own SINGLE_TUPLE result, and a TUPLES_OK with no rows
    // ends the set. Looping over PQntuples handles both.
    if (st == PGRES_SINGLE_TUPLE || st == PGRES_TUPLES_OK) {
      for (int i = 0; i < pq_.PQntuples(r.get()); ++i) {
        auto res = fn(PgRow(pq_, r.get(), i));
        if (!res) {
          // The callback's error is the one reported: results after it, including the server's
          // "canceled" error, are skipped by the drain above.
          failed = res.error();
          // Stop the server's sending; the remaining results are drained.
          if (PGcancel* cancel = pq_.PQgetCancel(c_)) {
            char buf[256];
            pq_.PQcancel(cancel, buf, sizeof buf);
            pq_.PQfreeCancel(cancel);
          }
          break;
        }
      }
    } else if (st != PGRES_COMMAND_OK) {
      failed = ResultError(r.get());
    }
  }
  if (failed) return *failed;
  return Ok();
}

Result<std::optional<std::string>> PgConn::QueryValue(std::string_view sql, const Params& params) {
  std::optional<std::string> out;
  bool seen = false;
  TRY(Query(sql, params, [&](const PgRow& row) -> Result<void> {
    if (!seen && row.Columns() > 0 && !row.IsNull(0)) out = std::string(row.Text(0));
    // Set for a NULL first row too, so a later row can't take its place. Query still reads the
    // remaining rows.
    seen = true;
    return Ok();
  }));
  return out;
}

Result<void> PgConn::CopyBegin(std::string_view sql) {
  std::string q(sql);
  ResultPtr r = own(pq_, pq_.PQexec(c_, q.c_str()));
  if (!r) return LastError();
  if (pq_.PQresultStatus(r.get()) != PGRES_COPY_IN) return ResultError(r.get());
  return Ok();
}

Result<void> PgConn::CopyPut(std::string_view data) {
  // Callers flush their last chunk without checking it, so it may be empty.
  if (data.empty()) return Ok();
  if (pq_.PQputCopyData(c_, data.data(), static_cast<int>(data.size())) != 1) return LastError();
  return Ok();
}

Result<void> PgConn::CopyEnd() {
  if (pq_.PQputCopyEnd(c_, nullptr) != 1) return LastError();
  std::optional<Error> failed;
  for (;;) {
    ResultPtr r = own(pq_, pq_.PQgetResult(c_));
    if (!r) break;
    // CopyPut only queues data, so a row the server refuses usually shows up here. The first error
    // is kept while the rest is drained.
    if (pq_.PQresultStatus(r.get()) != PGRES_COMMAND_OK && !failed) failed = ResultError(r.get());
  }
  if (failed) return *failed;
  return Ok();
}

// Raw tabs and newlines separate columns and rows in this format, so those inside a value must be
// escaped. Doubling the backslash also keeps a value that reads \N from being taken for NULL.
void AppendCopyText(std::string& line, std::string_view value) {
  for (char ch : value) {
    switch (ch) {
      case '\\': line += "\\\\"; break;
      case '\n': line += "\\n"; break;
      case '\r': line += "\\r"; break;
      case '\t': line += "\\t"; break;
      default: line += ch;
    }
  }
}

}  // namespace orim::pgcopy
