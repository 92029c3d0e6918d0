// Commands for the tests of the two shells; registered only when VELTRIN_TEST_HOOKS is set (or a
// test page is loaded in the window).
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "core/tv/episode_search.h"
#include "platform/shell.h"

namespace veltrin::platform {

bool test_hooks_enabled() {
    const char* v = std::getenv("VELTRIN_TEST_HOOKS");
    return v && std::string_view(v) == "1";
}

void apply_test_timings(AppState& app) {
    const char* pause = std::getenv("VELTRIN_TEST_SEARCH_PAUSE_MS");
    if (!pause) return;
    char* end = nullptr;
    const long ms = std::strtol(pause, &end, 10);
    if (end != pause && *end == '\0' && ms >= 0 && ms <= 60'000)
        app.module_state<TvTimings>().search_pause = Millis(ms);
}

void add_test_commands(CommandTable& t) {
    t.add({"test_emit",
           {{"name", ArgType::String}, {"payload", ArgType::Object, true}},
           [](const Args& a, AppState& app) -> Result<OJson> {
               app.emit(a.str("name"), OJson(a.raw("payload")));
               return OJson(nullptr);
           }});
    // Sleeps like a long call (an agent run) and ends early when the application stops; true
    // when it slept the whole time.
    t.add({"test_sleep",
           {{"ms", ArgType::Integer}},
           [](const Args& a, AppState& app) -> Result<OJson> {
               diag(fmt::format("test-sleep: {} ms", a.i64("ms")));
               return OJson(
                   sleep_for(Millis(std::max<std::int64_t>(a.i64("ms"), 0)), app.shutdown));
           }});
    t.add(
        {"test_report", {{"text", ArgType::String}}, [](const Args& a, AppState&) -> Result<OJson> {
             diag("test-report: " + a.str("text"));
             return OJson(nullptr);
         }});
}

}  // namespace veltrin::platform
