-- Profile pictures of sub-agents; '' = none chosen.
ALTER TABLE agents ADD COLUMN avatar TEXT NOT NULL DEFAULT '';
