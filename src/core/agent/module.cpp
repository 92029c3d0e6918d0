#include "core/agent/module.h"

namespace veltrin {

Module agent_module() {
    Module m;
    m.name = "agent";
    m.migrations = {sql_migration(1, R"sql(
CREATE TABLE IF NOT EXISTS briefs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    prompt TEXT NOT NULL,
    plan_json TEXT NOT NULL,
    cadence_minutes INTEGER NOT NULL DEFAULT 60,
    mode TEXT NOT NULL DEFAULT 'propose',
    max_grabs_per_run INTEGER NOT NULL DEFAULT 3,
    max_gb_per_run REAL NOT NULL DEFAULT 15,
    max_gb_per_day REAL NOT NULL DEFAULT 30,
    enabled INTEGER NOT NULL DEFAULT 1,
    created_at INTEGER NOT NULL,
    last_run_at INTEGER NOT NULL DEFAULT 0,
    last_report TEXT,
    fail_streak INTEGER NOT NULL DEFAULT 0,
    paused_reason TEXT
);
CREATE TABLE IF NOT EXISTS brief_memory (
    brief_id INTEGER NOT NULL,
    key TEXT NOT NULL,
    value TEXT NOT NULL,
    ts INTEGER NOT NULL,
    PRIMARY KEY (brief_id, key)
);
CREATE TABLE IF NOT EXISTS proposals (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    brief_id INTEGER,
    content_key TEXT NOT NULL,
    result_json TEXT NOT NULL,
    reason TEXT,
    status TEXT NOT NULL DEFAULT 'pending',
    first_seen INTEGER NOT NULL,
    last_seen INTEGER NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_proposals_key ON proposals(content_key) WHERE status = 'pending';
CREATE TABLE IF NOT EXISTS chat_messages (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    ts INTEGER NOT NULL,
    role TEXT NOT NULL,
    content TEXT,
    tool_name TEXT,
    tool_payload TEXT
);
)sql")};
    return m;
}

}  // namespace veltrin
