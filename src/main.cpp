// The command line: the desktop app, `serve`, `invoke` and `commands`. Built as veltrin-server,
// the same program without the desktop: it serves when no command is given.
#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <cstdio>
#include <iostream>

#include "core/agent/module.h"
#include "core/base/text.h"
#include "core/downloads/module.h"
#include "core/kernel/app.h"
#include "core/kernel/commands.h"
#include "core/kernel/module.h"
#include "core/search/module.h"
#include "core/tv/module.h"
#include "platform/entry.h"
#include "platform/platform.h"
#include "platform/secret_choice.h"
#include "platform/shell.h"

using namespace veltrin;

namespace {

// Every subsystem of the program, in the order their tables are created.
std::vector<Module> all_modules() {
    return {kernel_module(), search_module(), downloads_module(), tv_module(), agent_module()};
}

// Every mode keeps secrets in the same place (the store the data folder chose), so that a value
// saved by one is found by the others.
Services services_for(RunMode mode, const std::filesystem::path& dir) {
#ifdef VELTRIN_HAVE_DESKTOP
    if (mode != RunMode::Serve) return platform::desktop_services(dir);
    Services s = platform::headless_services(dir);
    s.secrets = platform::desktop_secret_store(dir);
    return s;
#else
    (void)mode;
    Services s = platform::headless_services(dir);
    s.secrets = platform::secret_store_for(dir, nullptr);
    return s;
#endif
}

std::unique_ptr<AppState> start(RunMode mode, const std::vector<Module>& modules) {
    auto dir = platform::data_dir();
    auto app = build_app_state(dir, services_for(mode, dir), mode, modules);
    if (!app) {
        std::fprintf(stderr, "%s\n", one_line(app.error().message()).c_str());
        return nullptr;
    }
    if (platform::test_hooks_enabled()) platform::apply_test_timings(**app);
    return std::move(*app);
}

}  // namespace

int veltrin::program_main(int argc, char** argv) {
    tune_allocator();
#ifdef VELTRIN_SERVER_PROGRAM
    CLI::App cli{"Veltrin server: the app over loopback HTTP for a browser, and its commands"};
#else
    CLI::App cli{"Veltrin: finds releases through Prowlarr and hands them to qBittorrent"};
#endif
    bool show_version = false;
    cli.add_flag("--version", show_version, "Print the version and exit");
    cli.require_subcommand(0, 1);

    auto* serve =
        cli.add_subcommand("serve", "Serve the app over loopback HTTP for a browser (headless)");
    platform::ServeOptions sopts;
    serve->add_option("--host", sopts.host, "Address to bind")->capture_default_str();
    serve->add_option("--port", sopts.port, "Port to bind (0 picks a free one)")
        ->capture_default_str();
    serve->add_flag("--new-token", sopts.new_token,
                    "Replace the kept access token: addresses with the old one stop working");

    auto* invoke = cli.add_subcommand(
        "invoke", "Run one command and print its JSON answer (and its run's outcome) as JSON Lines");
    std::string cmd_name, cmd_args;
    invoke->add_option("command", cmd_name, "Command name")->required();
    invoke->add_option("args", cmd_args, "Arguments as a JSON object");

    cli.add_subcommand("commands", "Print the command table as JSON");

    CLI11_PARSE(cli, argc, argv);
    if (show_version) {
        std::cout << "veltrin " VELTRIN_VERSION "\n";
        return 0;
    }

    const std::vector<Module> modules = all_modules();
    CommandTable table;
    register_commands(table, modules);

    if (cli.got_subcommand("commands")) {
        std::cout << pretty(table.describe()) << "\n";
        return 0;
    }

    if (invoke->parsed()) {
        auto app = start(RunMode::Invoke, modules);
        if (!app) return 2;
        auto r = table.invoke(*app, cmd_name, cmd_args);
        // A command may answer at once and leave work running (a scheduler cycle, an agent run):
        // the process lives until that work is done.
        app->wait_spawned();
        if (!r) {
            std::fprintf(stderr, "%s\n", one_line(r.error().message()).c_str());
            return 1;
        }
        // Standard output is JSON alone, a value a line (JSON Lines): the answer, then what the
        // work it started had to say. Human texts go to standard error.
        std::cout << compact(*r) << "\n";
        int status = 0;
        for (auto& rep : app->take_reports()) {
            OJson line = {{"ok", !rep.failed}};
            line[rep.failed ? "error" : "text"] = rep.text;
            for (auto& [key, value] : rep.fields.items()) line[key] = std::move(value);
            std::cout << compact(line) << "\n";
            if (rep.failed) {
                std::fprintf(stderr, "%s\n", one_line(rep.text).c_str());
                status = 1;
            }
        }
        return status;
    }

#ifdef VELTRIN_SERVER_PROGRAM
    const bool serving = true;  // what is left: serve, asked for or not
#else
    const bool serving = serve->parsed();
#endif
    if (serving) {
        auto app = start(RunMode::Serve, modules);
        if (!app) return 2;
        return platform::run_serve(*app, table, sopts, modules);
    }

#ifdef VELTRIN_HAVE_DESKTOP
    // A second launch shows the running window and ends before it opens anything.
    switch (platform::claim_desktop_instance(platform::data_dir())) {
        case platform::DesktopStart::Forwarded:
            return 0;
        case platform::DesktopStart::NoDisplay:
            return 1;
        case platform::DesktopStart::Primary:
            break;
    }
    auto app = start(RunMode::Desktop, modules);
    if (!app) return 2;
    return platform::run_desktop(*app, table, modules);
#else
    std::fprintf(stderr, "this build has no desktop window; use `veltrin serve`\n");
    return 2;
#endif
}
