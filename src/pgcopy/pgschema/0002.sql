CREATE INDEX steps_compact_todo ON steps(task_id)
    WHERE compact = 0 AND type IN ('assistant', 'user', 'system/init');
