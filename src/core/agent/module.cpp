#include "core/agent/module.h"

#include "core/agent/chat.h"
#include "core/agent/llm.h"
#include "core/agent/run.h"
#include "core/kernel/commands.h"

namespace veltrin {

namespace {

void register_agent_commands(CommandTable& t) {
    t.add({"agent_models", {}, [](const Args&, AppState& app) -> Result<OJson> {
               const Config config = app.config();
               auto llm =
                   LlmClient::from_config(config, app.module_state<AgentTimings>().model_request);
               auto names = TRY(llm.list_models(app.shutdown));
               return OJson(names);
           }});
    t.add({"agent_send",
           {{"text", ArgType::String}},
           [](const Args& a, AppState& app) -> Result<OJson> {
               return OJson(TRY(agent_send(app, a.str("text"))));
           }});
    t.add({"agent_history", {}, [](const Args&, AppState& app) -> Result<OJson> {
               OJson out = OJson::array();
               for (const auto& r : TRY(agent_history(app))) out.push_back(to_json(r));
               return out;
           }});
    t.add({"agent_clear", {}, [](const Args&, AppState& app) -> Result<OJson> {
               TRY_STATUS(agent_clear(app));
               return OJson(nullptr);
           }});
}

}  // namespace

Module agent_module() {
    Module m;
    m.name = "agent";
    m.register_commands = register_agent_commands;
    m.events = {kStepEvent};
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
