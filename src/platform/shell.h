#pragma once
// Entry points of the two front-end hosts: the desktop window and the headless server.
#include <string>
#include <vector>

#include "core/kernel/app.h"
#include "core/kernel/commands.h"
#include "core/kernel/module.h"

namespace veltrin::platform {

struct ServeOptions {
    std::string host = "127.0.0.1";
    int port = 0;            // 0: a free port
    bool new_token = false;  // replace the kept access token with a new one
};

// Services the headless mode provides: the event stream of the page, notifications to the log,
// no autostart.
Services headless_services(const std::filesystem::path& data_dir);

// The headless server (`veltrin serve`): blocks until SIGINT or SIGTERM. The application state
// must have been built with headless_services (their event stream is what the page reads).
int run_serve(AppState& app, const CommandTable& commands, const ServeOptions& opts,
              const std::vector<Module>& modules);

// VELTRIN_TEST_HOOKS=1: the tests of the shells may add the commands below.
bool test_hooks_enabled();
// test_emit {name, payload}: the core emits that event; test_report {text}: one diagnostic line
// "test-report: {text}"; test_sleep {ms}: a call that takes that long (or until the application
// stops), announced by the line "test-sleep: {ms} ms". They let a test drive page -> core -> page
// through the real transport.
void add_test_commands(CommandTable& table);
// VELTRIN_TEST_SEARCH_PAUSE_MS: the pause after each episode search, for tests that run many
// scheduler cycles in real program runs.
void apply_test_timings(AppState& app);

#ifdef VELTRIN_HAVE_DESKTOP
enum class DesktopStart { Primary, Forwarded, NoDisplay };
// One desktop instance per data folder (per user for the usual folder), kept on the session bus:
// when one already runs, it is asked to show its window and this answers Forwarded (the caller
// then ends). NoDisplay when no window can be opened.
DesktopStart claim_desktop_instance(const std::filesystem::path& data_dir);
// The desktop window with tray; returns the process exit status (or ends the process).
int run_desktop(AppState& app, const CommandTable& commands, const std::vector<Module>& modules);
// Services of the desktop: keyring secrets (file fallback), notifications, autostart, links and
// the page's events.
Services desktop_services(const std::filesystem::path& data_dir);
// The data folder's secret store: the desktop keyring or the user-only file, chosen on the first
// start (the keyring when a Secret Service answers) and kept (secret_choice.h).
std::shared_ptr<SecretStore> desktop_secret_store(const std::filesystem::path& data_dir);
#endif

}  // namespace veltrin::platform
