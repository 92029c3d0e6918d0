/*
 * Registers the agent's commands and describes the agent as a Module. Each command declares its
 * arguments as name, type and optional flag. Its handler calls into the chat, brief, proposal or
 * model-client code and turns the result into JSON, and TRY passes a failed result back as the
 * command's error. attach lends the scheduler the medic, start runs approval settling and then the
 * brief loop on a pool thread, and the migrations create the tables these use, with migration 2
 * building on migration 1.
 */
#include "core/agent/module.h"

#include "core/agent/briefs.h"
#include "core/agent/chat.h"
#include "core/agent/llm.h"
#include "core/agent/medic.h"
#include "core/agent/proposals.h"
#include "core/agent/run.h"
#include "core/kernel/commands.h"
#include "core/tv/scheduler.h"

namespace veltrin {

namespace {

void register_agent_commands(CommandTable& t) {
    t.add({"agent_models", {}, [](const Args&, AppState& app) -> Result<OJson> {
               // Config is copied once per call, so the client is built from one consistent set of
               // settings; the request limit comes from AgentTimings rather than the probe limit.
               const Config config = app.config();
               auto llm =
                   LlmClient::from_config(config, app.module_state<AgentTimings>().model_request);
               // Tied to the shutdown token, so shutting down aborts the listing.
               auto names = TRY(llm.list_models(app.shutdown));
               return OJson(names);
           }});
    t.add({"agent_test",
           {{"baseUrl", ArgType::String, true},
            {"model", ArgType::String, true},
            {"apiKey", ArgType::String, true}},
           [](const Args& a, AppState& app) -> Result<OJson> {
               const Config config = app.config();
               // All three arguments may be left out, so unsaved settings can be tested. Base URL
               // and API key fall back to the saved config when absent or empty; the model falls
               // back only when absent. The fixed probe limit replaces the usual request limit.
               std::string base = a.opt_str("baseUrl").value_or("");
               std::string key = a.opt_str("apiKey").value_or("");
               const LlmClient llm(base.empty() ? config.agentBaseUrl : base,
                                   a.opt_str("model").value_or(config.agentModel),
                                   key.empty() ? config.agentApiKey : key, kProbeRequestLimit);
               // probe never fails, so this command always answers with the probe's seven fields,
               // and any failure shows up in message and detail.
               return to_json(llm.probe(app.shutdown));
           }});
    t.add({"agent_send",
           {{"text", ArgType::String}, {"conversationId", ArgType::Integer, true}},
           [](const Args& a, AppState& app) -> Result<OJson> {
               // An absent conversationId is passed on as nullopt, as in agent_history and
               // agent_clear.
               return OJson(TRY(agent_send(app, a.str("text"), a.opt_i64("conversationId"))));
           }});
    t.add({"agent_edit_last",
           {{"conversationId", ArgType::Integer}, {"text", ArgType::String}},
           [](const Args& a, AppState& app) -> Result<OJson> {
               return OJson(TRY(agent_edit_last(app, a.i64("conversationId"), a.str("text"))));
           }});
    t.add({"agent_regenerate",
           {{"conversationId", ArgType::Integer}},
           [](const Args& a, AppState& app) -> Result<OJson> {
               return OJson(TRY(agent_regenerate(app, a.i64("conversationId"))));
           }});
    t.add({"agent_stop", {{"runId", ArgType::String}}, [](const Args& a, AppState& app) {
               return Result<OJson>(OJson(app.module_state<RunRegistry>().stop(a.str("runId"))));
           }});
    t.add({"agent_running", {}, [](const Args&, AppState& app) -> Result<OJson> {
               OJson out = OJson::array();
               // Each running run becomes {runId, conversationId, kind}, with conversationId null
               // when the run has none.
               for (const auto& r : app.module_state<RunRegistry>().list())
                   out.push_back({{"runId", r.run_id},
                                  {"conversationId", or_null(r.conversation)},
                                  {"kind", r.kind}});
               return out;
           }});
    t.add({"agent_history",
           {{"conversationId", ArgType::Integer, true}},
           [](const Args& a, AppState& app) -> Result<OJson> {
               OJson out = OJson::array();
               for (const auto& r : TRY(agent_history(app, a.opt_i64("conversationId"))))
                   out.push_back(to_json(r));
               return out;
           }});
    t.add({"agent_clear",
           {{"conversationId", ArgType::Integer, true}},
           [](const Args& a, AppState& app) -> Result<OJson> {
               // Commands with nothing to report answer null.
               TRY_STATUS(agent_clear(app, a.opt_i64("conversationId")));
               return OJson(nullptr);
           }});
    t.add({"agent_conversations",
           {{"query", ArgType::String, true}},
           [](const Args& a, AppState& app) -> Result<OJson> {
               OJson out = OJson::array();
               for (const auto& c : TRY(list_conversations(app, a.opt_str("query").value_or(""))))
                   out.push_back(to_json(c));
               return out;
           }});
    t.add({"agent_conversation_new", {}, [](const Args&, AppState& app) -> Result<OJson> {
               return to_json(TRY(new_conversation(app)));
           }});
    t.add({"agent_conversation_rename",
           {{"id", ArgType::Integer}, {"title", ArgType::String}},
           [](const Args& a, AppState& app) -> Result<OJson> {
               TRY_STATUS(rename_conversation(app, a.i64("id"), a.str("title")));
               return OJson(nullptr);
           }});
    t.add({"agent_conversation_delete",
           {{"id", ArgType::Integer}},
           [](const Args& a, AppState& app) -> Result<OJson> {
               TRY_STATUS(delete_conversation(app, a.i64("id")));
               return OJson(nullptr);
           }});

    t.add({"briefs_list", {}, [](const Args&, AppState& app) -> Result<OJson> {
               OJson out = OJson::array();
               // Briefs and their memories are read in one database hold, so the list reflects a
               // single moment. A failed query anywhere returns its Status from the lambda and the
               // whole command fails, and the partly filled array is dropped.
               auto listed = app.with_db([&](Db& db) -> Status {
                   for (const auto& b : TRY(list_briefs(db))) {
                       OJson brief = to_json(b);
                       OJson memories = OJson::array();
                       for (const auto& m : TRY(list_brief_memories(db, b.id)))
                           memories.push_back(to_json(m));
                       brief["memories"] = std::move(memories);
                       out.push_back(std::move(brief));
                   }
                   return {};
               });
               TRY_STATUS(listed);
               return out;
           }});
    t.add({"brief_forget",
           {{"briefId", ArgType::Integer}, {"key", ArgType::String}},
           [](const Args& a, AppState& app) -> Result<OJson> {
               TRY_STATUS(forget_brief_memory(app, a.i64("briefId"), a.str("key")));
               return OJson(nullptr);
           }});
    t.add({"compile_brief",
           {{"prompt", ArgType::String}},
           [](const Args& a, AppState& app) -> Result<OJson> {
               return to_json(TRY(compile_brief(app, a.str("prompt"))));
           }});
    t.add({"brief_save",
           {{"id", ArgType::Integer, true},
            {"name", ArgType::String},
            {"prompt", ArgType::String},
            {"plan", ArgType::Object},
            {"cadenceMinutes", ArgType::Integer},
            {"mode", ArgType::String},
            {"maxGrabsPerRun", ArgType::Integer},
            {"maxGbPerRun", ArgType::Number},
            {"maxGbPerDay", ArgType::Number},
            {"enabled", ArgType::Boolean}},
           [](const Args& a, AppState& app) -> Result<OJson> {
               BriefInput in;
               in.id = a.opt_i64("id");
               in.name = a.str("name");
               in.prompt = a.str("prompt");
               // The plan is decoded before save_brief is called. A bad plan fails as an invalid
               // "plan" argument carrying the decoder's text, so no brief is written with an
               // unreadable plan.
               auto plan = hunt_plan_from_json(a.raw("plan"));
               if (!plan) return fail(a.invalid("plan", plan.error().text));
               in.plan = std::move(*plan);
               in.cadenceMinutes = a.i64("cadenceMinutes");
               in.mode = a.str("mode");
               in.maxGrabsPerRun = a.i64("maxGrabsPerRun");
               in.maxGbPerRun = a.num("maxGbPerRun");
               in.maxGbPerDay = a.num("maxGbPerDay");
               in.enabled = a.boolean("enabled");
               return OJson(TRY(save_brief(app, in)));
           }});
    t.add({"brief_delete",
           {{"id", ArgType::Integer}},
           [](const Args& a, AppState& app) -> Result<OJson> {
               TRY_STATUS(delete_brief(app, a.i64("id")));
               return OJson(nullptr);
           }});
    // Answers once the run has started; `veltrin invoke` waits for it to end.
    t.add({"brief_run_now",
           {{"id", ArgType::Integer}},
           [](const Args& a, AppState& app) -> Result<OJson> {
               TRY_STATUS(brief_run_now(app, a.i64("id")));
               return OJson(nullptr);
           }});
    t.add({"proposals_list", {}, [](const Args&, AppState& app) -> Result<OJson> {
               // Settling first returns approvals no longer in flight from 'approving' to
               // 'pending', or marks them 'approved', so the inbox shows each proposal as it now
               // stands.
               settle_approvals(app);
               OJson out = OJson::array();
               for (const auto& p : TRY(app.with_db([](Db& db) { return list_proposals(db); })))
                   out.push_back(to_json(p));
               return out;
           }});
    t.add({"proposal_resolve",
           {{"id", ArgType::Integer}, {"approve", ArgType::Boolean}},
           [](const Args& a, AppState& app) -> Result<OJson> {
               // Answers with resolve_proposal's text: "dismissed", "Already grabbed: <title>" or
               // "Grabbed <title>".
               return OJson(TRY(resolve_proposal(app, a.i64("id"), a.boolean("approve"))));
           }});
}

}  // namespace

Module agent_module() {
    Module m;
    m.name = "agent";
    m.register_commands = register_agent_commands;
    // attach only registers run_medic through set_medic; it starts nothing.
    m.attach = [](AppState& app) { set_medic(app, run_medic); };
    m.start = [](AppState& app) {
        // Posted to the pool, so start returns without waiting for the brief loop.
        app.pool.post([&app] {
            // Grabs and approvals that a stopped process left halfway are settled first.
            settle_approvals(app);
            brief_loop(app);
        });
    };
    m.events = {kStepEvent};
    // Migration 1's partial unique index allows each content_key at most one 'pending' proposal,
    // while approved or dismissed rows may repeat it. Migration 2's INSERT creates a conversation
    // only when chat_messages has rows (HAVING COUNT(*) > 0). It is titled by the first non-blank
    // text user message, with CR, LF and tab turned to spaces, then trimmed and cut to 60
    // characters, or else "New conversation", and it spans the earliest to the latest ts. Every
    // message without a conversation then joins the lowest conversation id.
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
)sql"),
                    // Several conversations. The history kept so far becomes the first one,
                    // named by its first message.
                    sql_migration(2, R"sql(
CREATE TABLE IF NOT EXISTS conversations (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    title TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
ALTER TABLE chat_messages ADD COLUMN conversation_id INTEGER;
ALTER TABLE chat_messages ADD COLUMN tool_cards TEXT;
INSERT INTO conversations (title, created_at, updated_at)
    SELECT COALESCE((SELECT substr(trim(replace(replace(replace(content, char(13), ' '),
                                                        char(10), ' '), char(9), ' ')), 1, 60)
                     FROM chat_messages WHERE role = 'user' AND typeof(content) = 'text'
                       AND trim(content) <> '' ORDER BY id LIMIT 1),
                    'New conversation'),
           MIN(ts), MAX(ts)
    FROM chat_messages HAVING COUNT(*) > 0;
UPDATE chat_messages SET conversation_id = (SELECT MIN(id) FROM conversations)
    WHERE conversation_id IS NULL;
CREATE INDEX IF NOT EXISTS idx_chat_conversation ON chat_messages(conversation_id, id);
)sql")};
    return m;
}

}  // namespace veltrin
