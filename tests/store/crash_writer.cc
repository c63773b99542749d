// Child process of the store's crash test. Modes:
//   crash_writer hold <db>    opens the store, prints "ready", waits for EOF
//                             on standard input, closes and exits.
//   crash_writer write <db>   opens the store and commits transactions of
//                             one task with five messages each, printing the
//                             number of committed transactions after each,
//                             until it is killed.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "store/store.h"

using namespace orim;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: crash_writer hold|write <db>\n");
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
  for (long n = 1;; ++n) {
    auto r = (*st)->Tx(ctx, [&](store::Transaction& tx) -> Result<void> {
      store::Args task{std::string("crash"), std::string("p"), 1.0, 1.0};
      TRY(tx.Exec(ctx,
                  "INSERT INTO tasks (title, prompt, created, updated) VALUES (?, ?, ?, ?)",
                  task));
      for (int i = 0; i < 5; ++i) {
        store::Args msg{std::string("user"), body, 1.0};
        TRY(tx.Exec(ctx,
                    "INSERT INTO messages (task_id, role, text, ts) VALUES "
                    "((SELECT max(id) FROM tasks), ?, ?, ?)",
                    msg));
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
