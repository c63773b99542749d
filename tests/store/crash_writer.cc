// Child process of the store's crash test. Modes:
//   crash_writer hold <db>    opens the store, prints "ready", waits for EOF
//                             on standard input, closes and exits.
//   crash_writer write <db>   opens the store and commits transactions of
//                             one task with its prompt and four more messages each, printing the
//                             number of committed transactions after each,
//                             until it is killed.
//   crash_writer writers <db> opens the store and adds tasks (each with its
//                             prompt, one transaction) from eight threads,
//                             printing "<id>" for each one acknowledged,
//                             until it is killed.
//   crash_writer backup <db> <folder>
//                             backs the database up into the folder again
//                             and again, printing "start" before each
//                             backup, until it is killed.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "store/store.h"

using namespace orim;

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "backup") == 0) {
    base::Context ctx;
    for (;;) {
      std::printf("start\n");
      std::fflush(stdout);
      auto r = store::BackupTo(ctx, argv[2], argv[3], 1000);
      if (!r) {
        std::printf("error: %s\n", r.error().What().c_str());
        std::fflush(stdout);
        return 1;
      }
    }
  }
  if (argc != 3) {
    std::fprintf(stderr, "usage: crash_writer hold|write|writers <db> | backup <db> <folder>\n");
    return 2;
  }
  std::string mode = argv[1];
  base::Context ctx;
  auto st = store::Store::Open(ctx, argv[2]);
  if (!st) {
    std::printf("error: %s\n", st.error().What().c_str());
    std::fflush(stdout);
    return 1;
  }
  if (mode == "hold") {
    std::printf("ready\n");
    std::fflush(stdout);
    char buf[64];
    while (::read(0, buf, sizeof buf) > 0) {
    }
    return (*st)->Close() ? 0 : 1;
  }
  std::string body(2000, 'x');  // big enough to spill pages of the log
  if (mode == "writers") {
    // Typed writes from several threads queue and share commits; each is
    // printed only once its call has returned.
    std::mutex out;
    std::vector<std::thread> threads;
    for (int w = 0; w < 8; ++w) {
      threads.emplace_back([&] {
        for (;;) {
          store::NewTask t;
          t.Title = "crash";
          t.Prompt = body;
          auto r = (*st)->AddTask(ctx, t);
          std::lock_guard lock(out);
          if (!r) {
            std::printf("error: %s\n", r.error().What().c_str());
            std::fflush(stdout);
            std::_Exit(1);
          }
          std::printf("%lld\n", static_cast<long long>(r->ID));
          std::fflush(stdout);
        }
      });
    }
    for (auto& t : threads) t.join();
    return 0;
  }
  for (long n = 1;; ++n) {
    auto r = (*st)->Do(ctx, [&](const base::Context& tx) -> Result<void> {
      store::NewTask t;
      t.Title = "crash";
      t.Prompt = body;
      auto task = TRY((*st)->AddTask(tx, t));
      for (int i = 0; i < 4; ++i) {
        store::NewMessage m;
        m.TaskID = task.ID;
        m.Role = "assistant";
        m.Text = body;
        TRY((*st)->AddMessage(tx, m));
      }
      return Ok();
    });
    if (!r) {
      std::printf("error: %s\n", r.error().What().c_str());
      std::fflush(stdout);
      return 1;
    }
    std::printf("%ld\n", n);
    std::fflush(stdout);
  }
}
