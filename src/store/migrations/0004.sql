-- A message written to a live run's input whose engine has not yet shown
-- that it took the turn up: after a crash (no end of the run recorded) the
-- start-up recovery hands it back to pending.
ALTER TABLE messages ADD COLUMN untaken INTEGER NOT NULL DEFAULT 0;
