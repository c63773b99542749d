// The search index over 100,000 messages and 2,000 wiki pages of mixed
// Persian and English, side by side with a plain FTS5 table of the same
// rows (their texts as stored, the table keeping them, its own tokenizer's
// folding) in the same run:
//   - full rebuild (rows a second) and the file's size against the text;
//   - query p99 over the same query texts: the whole search (words,
//     ranking, the rows' texts read back, snippets) against the plain
//     table's MATCH with bm25 order and its snippet();
//   - one new message indexed on its own (its transaction included);
//   - AddMessage with the index following the bus against without it;
//   - the index connections' page cache and the process's memory.
// A small program (no Google Benchmark loop): every figure is measured
// once per run, printed as measured.
//
//   build/bench/search/search_bench [MESSAGES [PAGES [QUERIES]]]
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "search/normalize.h"
#include "search/search.h"
#include "store/connections.h"
#include "store/store.h"

using namespace orim;
using Clock = std::chrono::steady_clock;

namespace {

const std::vector<std::string> kPersian = {
    "کتاب", "می‌خواهم", "سلام", "گزارش", "جلسه", "فردا", "امروز", "پروژه", "قرارداد", "مشتری", "پرداخت",
    "فاکتور", "تحویل", "برنامه", "سفر", "شیراز", "تهران", "اصفهان", "خانه", "مدرسه", "دانشگاه", "نامه",
    "پیام", "تماس", "شماره", "حساب", "بانک", "هزینه", "بودجه", "طراحی", "سایت", "نسخه", "خطا", "بررسی",
    "پیشنهاد", "تصمیم", "یادداشت", "کار", "وظیفه", "زمان", "ساعت", "هفته", "ماه", "سال", "نتیجه", "تحلیل",
    "داده", "فروش", "خرید", "انبار", "کالا", "قیمت", "تخفیف", "سفارش", "ارسال", "پست", "آدرس", "تلفن",
    "ایمیل", "رمز", "ورود", "خروج", "کاربر", "مدیر", "تیم", "همکار", "دوست", "خانواده", "پدر", "مادر",
    "فرزند", "کودک", "بیمارستان", "دکتر", "دارو", "ورزش", "باشگاه", "فیلم", "موسیقی", "کنسرت", "بلیت",
    "هواپیما", "قطار", "هتل", "رزرو", "تعطیلات", "نوروز", "تولد", "هدیه", "رستوران", "غذا", "قهوه", "چای",
    "صبحانه", "ناهار", "شام", "باران", "برف", "هوا", "گرم", "سرد", "بزرگ", "کوچک", "خوب", "بد", "سریع",
    "آهسته", "مهم", "فوری", "ساده", "سخت", "جدید", "قدیمی", "ارزان", "گران", "درست", "غلط", "شاید",
    "حتماً", "لطفاً", "ممنون", "خداحافظ", "كتاب", "علي", "۱۴۰۳", "۲۵", "خانۀ", "مدرسة"};
const std::vector<std::string> kEnglish = {
    "report", "meeting", "tomorrow", "today", "project", "contract", "customer", "payment", "invoice",
    "delivery", "schedule", "travel", "house", "school", "university", "letter", "message", "call", "number",
    "account", "bank", "cost", "budget", "design", "website", "version", "error", "review", "proposal",
    "decision", "note", "work", "task", "time", "hour", "week", "month", "year", "result", "analysis", "data",
    "sales", "purchase", "warehouse", "product", "price", "discount", "order", "shipping", "address", "phone",
    "email", "password", "login", "logout", "user", "manager", "team", "colleague", "friend", "family",
    "doctor", "medicine", "sport", "movie", "music", "concert", "ticket", "plane", "train", "hotel",
    "booking", "holiday", "birthday", "gift", "restaurant", "food", "coffee", "tea", "breakfast", "lunch",
    "dinner", "rain", "snow", "weather", "server", "deploy", "backup", "database", "index", "search", "query",
    "Shiraz", "Tehran", "Isfahan", "Kelmo", "agent", "browser", "wiki", "page", "inbox", "rule"};

struct Gen {
  std::mt19937_64 rng{20261230};
  std::string Word() {
    const auto& v = (rng() % 3 == 0) ? kEnglish : kPersian;
    return v[rng() % v.size()];
  }
  std::string Sentence(int lo, int hi) {
    const int n = lo + static_cast<int>(rng() % static_cast<uint64_t>(hi - lo + 1));
    std::string s;
    for (int i = 0; i < n; ++i) {
      if (i > 0) s += (rng() % 9 == 0) ? "، " : " ";
      s += Word();
    }
    return s + ".";
  }
};

int64_t FileSize(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}
int64_t FilesSize(const std::string& p) { return FileSize(p) + FileSize(p + "-wal"); }

long RSSKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

double Pct(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(static_cast<double>(v.size()) * q))];
}
double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void Die(const char* what, const Error& e) {
  std::fprintf(stderr, "%s: %s\n", what, e.What().c_str());
  std::exit(1);
}

struct Row {
  std::string title, body;
};

}  // namespace

int main(int argc, char** argv) {
  const int messages = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int pages = argc > 2 ? std::atoi(argv[2]) : 2000;
  const int queries = argc > 3 ? std::atoi(argv[3]) : 500;
  base::Context ctx;
  char tmpl[] = "/tmp/orim-search-bench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string db = dir + "/orim-agent.db", wiki = dir + "/wiki";
  auto opened = store::Store::Open(ctx, db);
  if (!opened) Die("open", opened.error());
  std::unique_ptr<store::Store> st = std::move(*opened);
  Gen g;
  std::vector<Row> rows;  // every indexed text, for the plain table
  int64_t text_bytes = 0;

  // ---- the data: chats of 500 messages, tasks, pages
  const int chats = std::max(1, messages / 500);
  std::vector<int64_t> chat_ids;
  for (int c = 0; c < chats; ++c) {
    store::NewTask t;
    t.Prompt = g.Sentence(3, 8);
    t.Title = g.Sentence(2, 5);
    t.Kind = c % 4 == 0 ? "task" : "chat";
    auto task = st->AddTask(ctx, t);
    if (!task) Die("task", task.error());
    chat_ids.push_back(task->ID);
    rows.push_back({t.Title, ""});
    rows.push_back({"", t.Prompt});
    text_bytes += static_cast<int64_t>(t.Title.size() + t.Prompt.size());
  }
  const double base_ts = store::Store::WallSeconds() - 365 * 86400.0;
  auto filled = st->Tx(ctx, [&](store::Transaction& tx) -> Result<void> {
    for (int i = static_cast<int>(rows.size()) - chats; i < messages; ++i) {
      std::string text = g.Sentence(4, 45);
      text_bytes += static_cast<int64_t>(text.size());
      const store::Arg a[] = {chat_ids[g.rng() % chat_ids.size()], i % 2 ? "assistant" : "user", text,
                              base_ts + i * 300.0};
      TRY(tx.Insert(ctx, "INSERT INTO messages(task_id, role, text, ts) VALUES(?, ?, ?, ?)", a));
      rows.push_back({"", std::move(text)});
    }
    return Ok();
  });
  if (!filled) Die("messages", filled.error());
  std::filesystem::create_directories(wiki);
  for (int p = 0; p < pages; ++p) {
    std::string text = "# " + g.Sentence(2, 5) + "\n\n";
    for (int para = 0; para < 4; ++para) text += g.Sentence(15, 40) + "\n\n";
    const std::string rel = "Notes/page-" + std::to_string(p) + ".md";
    std::filesystem::create_directories(std::filesystem::path(wiki + "/" + rel).parent_path());
    std::ofstream(wiki + "/" + rel) << text;
    text_bytes += static_cast<int64_t>(text.size() + rel.size());
    rows.push_back({rel, std::move(text)});
  }
  std::printf("data: %d messages in %d tasks, %d wiki pages, %lld bytes of text\n", messages, chats, pages,
              static_cast<long long>(text_bytes));

  // ---- rebuild: the index, then the plain table of the same rows
  const std::string index_path = dir + "/search.db";
  search::Options o{.DBPath = db,
                    .IndexPath = index_path,
                    .WikiRoot = [&](const base::Context&) -> Result<std::string> { return wiki; }};
  double index_secs = 0, message_secs = 0;
  int64_t indexed = 0;
  {
    search::Service svc(o);
    const auto t0 = Clock::now();
    // Messages are indexed first: the time the count passes them is theirs.
    auto built = svc.Rebuild(ctx, [&](const search::Progress& p) {
      indexed = p.total;
      if (message_secs == 0 && p.done >= messages) message_secs = std::chrono::duration<double>(Clock::now() - t0).count();
    });
    if (!built) Die("rebuild", built.error());
    index_secs = std::chrono::duration<double>(Clock::now() - t0).count();
  }
  const std::string plain_path = dir + "/plain.db";
  double plain_secs = 0;
  auto plain = store::Conn::Open(plain_path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!plain) Die("plain", plain.error());
  {
    store::Conn& c = **plain;
    (void)c.ExecScript(ctx, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL");
    (void)c.ExecScript(ctx,
                       "CREATE VIRTUAL TABLE plain USING fts5(title, body, tokenize = 'unicode61 remove_diacritics 2')");
    const auto t0 = Clock::now();
    (void)c.ExecScript(ctx, "BEGIN");
    for (const Row& r : rows) {
      const store::Arg a[] = {r.title, r.body};
      if (auto ok = c.Exec(ctx, "INSERT INTO plain(title, body) VALUES(?, ?)", a); !ok) Die("plain insert", ok.error());
    }
    (void)c.ExecScript(ctx, "COMMIT");
    (void)c.ExecScript(ctx, "PRAGMA wal_checkpoint(TRUNCATE)");
    plain_secs = std::chrono::duration<double>(Clock::now() - t0).count();
  }
  const int64_t index_size = FilesSize(index_path), plain_size = FilesSize(plain_path);
  std::printf("rebuild: index %lld rows in %.2f s = %.0f rows/s, its %d messages in %.2f s = %.0f messages/s; plain "
              "table %zu rows in %.2f s = %.0f rows/s\n",
              static_cast<long long>(indexed), index_secs, static_cast<double>(indexed) / index_secs, messages,
              message_secs, static_cast<double>(messages) / message_secs, rows.size(), plain_secs,
              static_cast<double>(rows.size()) / plain_secs);
  std::printf("size: index %.1f MiB = %.2fx the text; plain table %.1f MiB = %.2fx the text\n",
              static_cast<double>(index_size) / 1048576, static_cast<double>(index_size) / static_cast<double>(text_bytes),
              static_cast<double>(plain_size) / 1048576, static_cast<double>(plain_size) / static_cast<double>(text_bytes));

  // ---- queries: the same texts against both
  std::vector<std::string> texts;
  for (int i = 0; i < queries; ++i) {
    const int words = 1 + static_cast<int>(g.rng() % 3);
    std::string q;
    for (int w = 0; w < words; ++w) q += (w ? " " : "") + g.Word();
    // The last word as it is being typed: cut to its first characters.
    if (g.rng() % 2 == 0) {
      size_t cut = q.size();
      int chars = 0;
      for (size_t b = q.rfind(' ') == std::string::npos ? 0 : q.rfind(' ') + 1; b < q.size(); ++b) {
        if ((static_cast<unsigned char>(q[b]) & 0xC0) != 0x80 && ++chars == 4) {
          cut = b;
          break;
        }
      }
      q.resize(cut);
    }
    texts.push_back(q);
  }
  const long rss_before = RSSKiB();
  search::Options live = o;
  live.Bus = &st->Bus;
  auto svc = std::make_unique<search::Service>(live);
  base::Context run;
  auto [run_ctx, stop] = run.WithCancel();
  auto wait = svc->Start(run_ctx);
  while (!svc->State().ready) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::vector<double> ours, plain_ms, raw;
  size_t hits_ours = 0, hits_plain = 0;
  for (int round = 0; round < 2; ++round) {  // the first round warms the caches
    ours.clear();
    plain_ms.clear();
    raw.clear();
    for (const std::string& q : texts) {
      auto t0 = Clock::now();
      auto a = svc->Search(ctx, search::Request{.q = q});
      ours.push_back(Ms(Clock::now() - t0));
      if (!a) Die("search", a.error());
      hits_ours += a->Val("results").IfList()->size();
      // The plain table: the same words quoted, the last as a prefix.
      std::string match;
      size_t end = 0;
      search::Words(q, [&](const search::Word& w) {
        match += (match.empty() ? "\"" : " \"") + std::string(q.substr(w.begin, w.end - w.begin)) + "\"";
        end = w.end;
        return true;
      });
      if (end == q.size() && !match.empty()) match += "*";
      if (match.empty()) continue;
      t0 = Clock::now();
      const store::Arg a2[] = {match};
      size_t n = 0;
      auto r = (*plain)->Query(ctx,
                               "SELECT rowid, snippet(plain, -1, '[', ']', '…', 24) FROM plain WHERE plain MATCH ? "
                               "ORDER BY bm25(plain) LIMIT 20",
                               a2, [&](const store::Row&) -> Result<bool> {
                                 ++n;
                                 return true;
                               });
      plain_ms.push_back(Ms(Clock::now() - t0));
      if (!r) Die("plain query", r.error());
      hits_plain += n;
    }
  }
  auto idx = search::Index::Open(ctx, index_path);
  if (!idx) Die("index", idx.error());
  for (const std::string& q : texts) {
    auto p = search::Parse(search::Request{.q = q}, store::Store::WallSeconds());
    if (!p || p->match.empty()) continue;
    const auto t0 = Clock::now();
    auto h = (*idx)->Query(ctx, p->plan);
    raw.push_back(Ms(Clock::now() - t0));
  }
  const long rss_after = RSSKiB();
  std::printf("query (%d texts, second round): search p50 %.2f ms p99 %.2f ms (%zu hits); its index query alone p50 %.2f p99 %.2f ms; "
              "plain table p50 %.2f ms p99 %.2f ms (%zu hits); p99 ratio %.2f\n",
              queries, Pct(ours, 0.5), Pct(ours, 0.99), hits_ours / 2, Pct(raw, 0.5), Pct(raw, 0.99),
              Pct(plain_ms, 0.5), Pct(plain_ms, 0.99), hits_plain / 2, Pct(ours, 0.99) / Pct(plain_ms, 0.99));
  std::printf("memory: page cache %d pages (%d KiB) a connection, at most 4 readers and the writer; RSS %ld KiB before "
              "the queries, %ld KiB after\n",
              search::Index::kCachePages, search::Index::kCachePages * 4, rss_before, rss_after);

  // ---- one new message on its own, as the indexing thread writes it
  {
    std::vector<double> one;
    auto& index = **idx;
    for (int i = 0; i < 2000; ++i) {
      const std::string text = g.Sentence(4, 45);
      const auto t0 = Clock::now();
      auto ok = index.Batch(ctx, [&]() -> Result<void> {
        TRY(index.Put(ctx, search::Doc{search::Kind::kMessage, 10000000 + i, 1, base_ts, "", text}));
        TRY(index.SetMeta(ctx, "bench", std::to_string(i)));
        return index.SetMeta(ctx, "bench_ts", std::to_string(i));
      });
      one.push_back(Ms(Clock::now() - t0));
      if (!ok) Die("update", ok.error());
    }
    std::printf("update: one new message in its own transaction p50 %.3f ms p99 %.3f ms mean %.3f ms\n", Pct(one, 0.5),
                Pct(one, 0.99), [&] {
                  double s = 0;
                  for (double v : one) s += v;
                  return s / static_cast<double>(one.size());
                }());
  }

  // ---- a chat post with the index following against without it
  auto post = [&](int n) {
    std::vector<double> t;
    for (int i = 0; i < n; ++i) {
      store::NewMessage m;
      m.TaskID = chat_ids[1 % chat_ids.size()];
      m.Role = "user";
      m.Text = g.Sentence(4, 45);
      const auto t0 = Clock::now();
      auto ok = st->AddMessage(ctx, m);
      t.push_back(Ms(Clock::now() - t0));
      if (!ok) Die("post", ok.error());
    }
    return t;
  };
  // Rounds of 500 posts, the index following in every other one (it is
  // stopped for the others and started again, caught up, before its next).
  std::vector<double> with, without, ratios;
  bool following = true;
  for (int round = 0; round < 16; ++round) {
    auto t = post(500);
    (following ? with : without).insert((following ? with : without).end(), t.begin(), t.end());
    if (!following) ratios.push_back(Pct(with, 0.5) / Pct(without, 0.5));
    if (following) {
      stop();
      wait();
      svc.reset();
    } else {
      auto [c2, s2] = run.WithCancel();
      run_ctx = c2;
      stop = s2;
      svc = std::make_unique<search::Service>(live);
      wait = svc->Start(run_ctx);
      while (!svc->State().ready) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    following = !following;
  }
  std::printf("chat post (AddMessage, 8 rounds of 500 each way, alternating): following p50 %.3f ms p99 %.3f ms; "
              "without p50 %.3f ms p99 %.3f ms; p50 ratio %.3f (running ratio after each pair %.3f to %.3f)\n",
              Pct(with, 0.5), Pct(with, 0.99), Pct(without, 0.5), Pct(without, 0.99), Pct(with, 0.5) / Pct(without, 0.5),
              *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()));
  if (!svc) {
    auto [c2, s2] = run.WithCancel();
    run_ctx = c2;
    stop = s2;
    svc = std::make_unique<search::Service>(live);
    wait = svc->Start(run_ctx);
  }
  stop();
  wait();
  svc.reset();
  idx->reset();
  (void)(*plain)->Close();
  (void)st->Close();
  if (std::getenv("SEARCH_BENCH_KEEP") != nullptr) {
    std::printf("kept: %s\n", dir.c_str());
  } else {
    std::filesystem::remove_all(dir);
  }
  return 0;
}
