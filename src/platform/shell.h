#pragma once
// Entry points of the two front-end hosts: the desktop window and the headless server.
#include <cstdint>
#include <functional>
#include <string>

#include "core/app.h"
#include "core/commands.h"

namespace veltrin::platform {

// Background work that the modules owning it hand to the shell (see main.cpp). Either may be
// empty while its module does not exist; the shell then does without it.
struct ShellHooks {
    // Starts the endless background loops (the scheduler loop, then the brief loop). Called once,
    // when the shell is ready; must return at once (the loops run on the task pool).
    std::function<void(AppState&)> start_background_loops;
    // Runs one scheduler cycle and answers the number of grabs (the tray's "Check for episodes
    // now"). Called on a pool thread.
    std::function<Result<std::int64_t>(AppState&)> run_scheduler_cycle;
};

struct ServeOptions {
    std::string host = "127.0.0.1";
    int port = 0;  // 0: a free port
};

// The headless server (`veltrin serve`): blocks until SIGINT or SIGTERM.
int run_serve(AppState& app, const CommandTable& commands, const ServeOptions& opts,
              const ShellHooks& hooks = {});

// VELTRIN_TEST_HOOKS=1: the tests of the shells may add the commands below.
bool test_hooks_enabled();
// test_emit {name, payload}: the core emits that event; test_report {text}: one diagnostic line
// "test-report: {text}". They let a test drive page -> core -> page through the real transport.
void add_test_commands(CommandTable& table);

// Services the headless mode provides (notifications to the log, no autostart).
Services headless_services(const std::filesystem::path& data_dir);

#ifdef VELTRIN_HAVE_DESKTOP
// The desktop window with tray; returns the process exit status (or ends the process).
int run_desktop(AppState& app, const CommandTable& commands, const ShellHooks& hooks = {});
// Services of the desktop: keyring secrets (file fallback), notifications, autostart, links.
Services desktop_services(const std::filesystem::path& data_dir);
// The desktop keyring when a Secret Service answers in time, else the user-only file in the data
// folder (and one diagnostic line says so).
std::shared_ptr<SecretStore> desktop_secret_store(const std::filesystem::path& data_dir);
#endif

}  // namespace veltrin::platform
