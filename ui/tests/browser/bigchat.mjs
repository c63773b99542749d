// A chat of many messages, written straight into a stopped server's
// database (the main chat task must exist: the server makes it on the first
// GET /api/chat). Texts vary in length, language and markup.
import { execFileSync } from 'node:child_process';
import path from 'node:path';

const PY = `
import sqlite3, sys, time
db, n = sys.argv[1], int(sys.argv[2])
c = sqlite3.connect(db)
task = c.execute("SELECT id FROM tasks WHERE kind = 'chat' AND agent_id IS NULL ORDER BY id LIMIT 1").fetchone()[0]
t0 = time.time() - n * 60
texts = [
  "سلام! این پیام شمارهٔ {i} است.",
  "Message {i}: a short English line.",
  "**Step {i}**\\n\\n- one item\\n- two items with \`code\`\\n\\nA second paragraph, a bit longer than the first one, so that it wraps on a phone.",
  "\`\`\`python\\nprint({i})\\n\`\`\`",
  "پاسخ {i}: این یک بند فارسی است که کمی بلندتر است تا در صفحه‌های کوچک به چند خط برسد و ارتفاع ردیف‌ها یکسان نباشد.",
]
rows = [(task, "user" if i % 2 == 0 else "assistant", texts[i % len(texts)].replace("{i}", str(i)), t0 + i * 60) for i in range(n)]
c.executemany("INSERT INTO messages (task_id, role, text, ts) VALUES (?, ?, ?, ?)", rows)
c.commit()
`;

export function fillChat(world, n) {
  execFileSync('/usr/bin/python3', ['-c', PY, path.join(world.data, 'orim-agent.db'), String(n)], { stdio: 'inherit' });
}
