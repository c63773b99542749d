-- The first schema. The writer connection has already set incremental
-- auto-vacuum before any table exists; the statement below keeps the file
-- self-describing and is a no-op once tables exist.
PRAGMA auto_vacuum = INCREMENTAL;

CREATE TABLE tasks (
  id         INTEGER PRIMARY KEY AUTOINCREMENT,
  kind       TEXT    NOT NULL DEFAULT 'task',
  title      TEXT    NOT NULL,
  prompt     TEXT    NOT NULL,
  status     TEXT    NOT NULL DEFAULT 'queued',
  batch      INTEGER NOT NULL DEFAULT 0,
  session_id TEXT,
  result     TEXT,
  created    REAL    NOT NULL,
  updated    REAL    NOT NULL,
  retry_of   INTEGER REFERENCES tasks(id),
  agent_id   INTEGER REFERENCES agents(id),
  model      TEXT    NOT NULL DEFAULT ''
) STRICT;
CREATE INDEX tasks_status ON tasks(status);
CREATE INDEX tasks_agent ON tasks(agent_id);

CREATE TABLE steps (
  id      INTEGER PRIMARY KEY AUTOINCREMENT,
  task_id INTEGER NOT NULL REFERENCES tasks(id),
  ts      REAL    NOT NULL,
  type    TEXT    NOT NULL,
  payload TEXT    NOT NULL,
  compact INTEGER NOT NULL DEFAULT 0
) STRICT;
CREATE INDEX steps_task ON steps(task_id);
CREATE INDEX steps_compact_todo ON steps(task_id)
  WHERE compact = 0 AND type IN ('assistant', 'user', 'system/init');

CREATE TABLE questions (
  id      INTEGER PRIMARY KEY AUTOINCREMENT,
  task_id INTEGER NOT NULL REFERENCES tasks(id),
  kind    TEXT    NOT NULL,
  text    TEXT    NOT NULL,
  options TEXT,
  payload TEXT,
  answer  TEXT,
  status  TEXT    NOT NULL DEFAULT 'open',
  created REAL    NOT NULL,
  updated REAL    NOT NULL
) STRICT;
CREATE INDEX questions_status ON questions(status);

CREATE TABLE messages (
  id      INTEGER PRIMARY KEY AUTOINCREMENT,
  task_id INTEGER NOT NULL REFERENCES tasks(id),
  role    TEXT    NOT NULL,
  text    TEXT    NOT NULL,
  ts      REAL    NOT NULL,
  pending INTEGER NOT NULL DEFAULT 0,
  files   TEXT,
  notify  INTEGER NOT NULL DEFAULT 0,
  event   TEXT
) STRICT;
CREATE INDEX messages_task ON messages(task_id);

CREATE TABLE settings (
  key   TEXT NOT NULL PRIMARY KEY,
  value TEXT NOT NULL
) STRICT;

CREATE TABLE files (
  id      TEXT    NOT NULL PRIMARY KEY,
  task_id INTEGER NOT NULL REFERENCES tasks(id),
  name    TEXT    NOT NULL,
  mime    TEXT    NOT NULL,
  size    INTEGER NOT NULL,
  ts      REAL    NOT NULL
) STRICT;

CREATE TABLE secrets (
  key     TEXT NOT NULL PRIMARY KEY,
  value   TEXT NOT NULL,
  updated REAL NOT NULL
) STRICT;

CREATE TABLE owner (
  id       INTEGER NOT NULL PRIMARY KEY CHECK (id = 1),
  password TEXT    NOT NULL,
  created  REAL    NOT NULL,
  updated  REAL    NOT NULL
) STRICT;

CREATE TABLE sessions (
  id           INTEGER PRIMARY KEY AUTOINCREMENT,
  token_hash   TEXT NOT NULL UNIQUE,
  created      REAL NOT NULL,
  last_seen    REAL NOT NULL,
  reauth_until REAL NOT NULL DEFAULT 0,
  ip           TEXT NOT NULL DEFAULT '',
  user_agent   TEXT NOT NULL DEFAULT ''
) STRICT;

CREATE TABLE bridge_state (
  name        TEXT NOT NULL PRIMARY KEY,
  state       TEXT NOT NULL DEFAULT '{}',
  fingerprint TEXT,
  updated     REAL NOT NULL
) STRICT;

CREATE TABLE connector_state (
  name    TEXT NOT NULL PRIMARY KEY,
  state   TEXT NOT NULL DEFAULT '{}',
  updated REAL NOT NULL
) STRICT;

CREATE TABLE oauth_clients (
  issuer         TEXT NOT NULL,
  redirect_uri   TEXT NOT NULL,
  client_id      TEXT NOT NULL,
  auth_method    TEXT NOT NULL DEFAULT 'none',
  secret         TEXT,
  secret_expires REAL,
  created        REAL NOT NULL,
  PRIMARY KEY (issuer, redirect_uri)
) STRICT;

CREATE TABLE oauth_pending (
  state_hash   TEXT    NOT NULL PRIMARY KEY,
  name         TEXT    NOT NULL,
  session_id   INTEGER,
  issuer       TEXT    NOT NULL,
  redirect_uri TEXT    NOT NULL,
  flow         TEXT    NOT NULL,
  status       TEXT    NOT NULL DEFAULT 'pending',
  created      REAL    NOT NULL,
  expires      REAL    NOT NULL
) STRICT;
CREATE INDEX oauth_pending_name ON oauth_pending(name);

CREATE TABLE oauth_tokens (
  name           TEXT NOT NULL PRIMARY KEY,
  tokens         TEXT NOT NULL,
  url            TEXT NOT NULL,
  resource       TEXT NOT NULL,
  issuer         TEXT NOT NULL,
  redirect_uri   TEXT NOT NULL,
  client_id      TEXT NOT NULL,
  token_endpoint TEXT NOT NULL,
  expires_at     REAL NOT NULL,
  created        REAL NOT NULL,
  updated        REAL NOT NULL
) STRICT;

CREATE TABLE agents (
  id               INTEGER PRIMARY KEY AUTOINCREMENT,
  slug             TEXT    NOT NULL UNIQUE,
  name             TEXT    NOT NULL,
  goal             TEXT    NOT NULL DEFAULT '',
  responsibilities TEXT    NOT NULL DEFAULT '',
  ask_first        TEXT    NOT NULL DEFAULT '',
  status           TEXT    NOT NULL DEFAULT 'active',
  chat_task_id     INTEGER REFERENCES tasks(id),
  status_note      TEXT    NOT NULL DEFAULT '',
  last_seen        REAL,
  created          REAL    NOT NULL,
  updated          REAL    NOT NULL
) STRICT;

CREATE TABLE inbox_items (
  id           INTEGER PRIMARY KEY AUTOINCREMENT,
  agent_id     INTEGER REFERENCES agents(id),
  kind         TEXT    NOT NULL,
  title        TEXT    NOT NULL,
  body         TEXT    NOT NULL DEFAULT '',
  ref          TEXT,
  files        TEXT,
  status       TEXT    NOT NULL DEFAULT 'open',
  snooze_until REAL,
  outcome      TEXT,
  response     TEXT,
  created      REAL    NOT NULL,
  updated      REAL    NOT NULL
) STRICT;
CREATE INDEX inbox_items_status ON inbox_items(status);
CREATE INDEX inbox_items_agent ON inbox_items(agent_id);

CREATE TABLE meta (
  key   TEXT NOT NULL PRIMARY KEY,
  value TEXT NOT NULL
) STRICT;
