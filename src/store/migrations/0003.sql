-- Mention handles of sub-agents, unique in any letter case (archived agents
-- included); the handle filling gives existing rows their automatic handle.
ALTER TABLE agents ADD COLUMN handle TEXT;
CREATE UNIQUE INDEX agents_handle ON agents(lower(handle));

-- The conversation list's unread counts are answered from this index alone.
CREATE INDEX messages_assistant ON messages(task_id, ts, event) WHERE role = 'assistant';
