// The chat history on a database that holds megabyte rows from before replies were cut: ten
// assistant rows of 20 MB each. Measures agent_history (the command, JSON included) and the size
// of the next request to the model.
// Target: agent_history within a few milliseconds of the same call on small rows, and the next
// request within the 500 KB context budget.
#include <chrono>
#include <cstdio>

#include "core/agent/chat.h"
#include "core/agent/context.h"
#include "fakes/fake_model.h"
#include "support/app_fixture.h"

using namespace veltrin;
using Tick = std::chrono::steady_clock;
namespace fk = veltrin::fake;

namespace {

double history_ms(test::AppFixture& fx, int rounds, std::size_t& bytes) {
    const auto start = Tick::now();
    for (int i = 0; i < rounds; ++i) {
        auto h = fx.call("agent_history");
        if (!h) {
            std::fprintf(stderr, "agent_history failed: %s\n", h.error().message().c_str());
            return -1;
        }
        bytes = compact(*h).size();
    }
    return std::chrono::duration<double, std::milli>(Tick::now() - start).count() / rounds;
}

}  // namespace

int main() {
    test::AppFixture fx;
    if (!fx.app) {
        std::fprintf(stderr, "set-up failed: %s\n", fx.error.c_str());
        return 1;
    }
    fk::FakeModel model;
    (void)fx.configure([&](Config& c) { c.agentBaseUrl = model.url(); });

    std::size_t bytes = 0;
    fx.app->with_db([](Db& db) {
        (void)db.exec("INSERT INTO conversations (id, title, created_at, updated_at) "
                      "VALUES (1, 'Bench', 1, 1)");
        (void)db.exec(
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 9) "
            "INSERT INTO chat_messages (ts, role, content, conversation_id) "
            "SELECT 1, 'assistant', 'small', 1 FROM n");
    });
    const double small = history_ms(fx, 50, bytes);
    std::printf("agent_history, 10 small rows: %.3f ms (%zu bytes of JSON)\n", small, bytes);

    fx.app->with_db([](Db& db) {
        (void)db.exec("DELETE FROM chat_messages");
        (void)db.exec(
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 9) "
            "INSERT INTO chat_messages (ts, role, content, conversation_id) SELECT 1, "
            "'assistant', replace(hex(zeroblob(10000000)), '0', 'x'), 1 FROM n");
    });
    const double huge = history_ms(fx, 50, bytes);
    std::printf("agent_history, 10 rows of 20 MB: %.3f ms (%zu bytes of JSON)\n", huge, bytes);

    model.script({fk::say("ok")});
    (void)fx.call("agent_send", {{"text", "hello"}});
    fx.app->wait_spawned();
    auto sizes = model.request_sizes();
    std::printf("next request to the model: %zu bytes (budget %zu)\n",
                sizes.empty() ? 0 : sizes.back(), kContextBytes);
    return 0;
}
