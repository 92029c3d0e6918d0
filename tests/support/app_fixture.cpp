/*
 * Builds the tests' application set-ups from the program's own modules. The fixture creates its
 * state in its temporary folder, points the state's clock at a shared counter and registers every
 * module's commands. The helpers below run those commands by name against that state.
 */
#include "support/app_fixture.h"

#include "core/agent/module.h"
#include "core/downloads/module.h"
#include "core/search/module.h"
#include "core/tv/module.h"

namespace veltrin::test {

std::vector<Module> all_modules() {
    return {kernel_module(), search_module(), downloads_module(), tv_module(), agent_module()};
}

Result<Db> open_test_db(const std::filesystem::path& path) {
    return open_database(path, all_modules());
}

std::unique_ptr<AppState> make_app(const std::filesystem::path& data_dir, const Config& config,
                                   const std::vector<Module>& modules) {
    auto app = build_app_state(data_dir, Services{}, RunMode::Invoke, modules);
    if (!app) return nullptr;
    if (!(*app)->set_config(config)) return nullptr;
    return std::move(*app);
}

AppFixture::AppFixture(std::vector<Module> mods, Services services) : modules(std::move(mods)) {
    auto built = build_app_state(dir.path(), std::move(services), RunMode::Invoke, modules);
    // On failure app stays null and error holds the message; call and configure dereference app,
    // so tests check error first.
    if (!built) {
        error = built.error().message();
        return;
    }
    app = std::move(*built);
    // Copies the shared pointer into the lambda, so the counter outlives the fixture and set_now
    // changes the time the application reads.
    app->clock.now_unix = [c = clock] { return c->load(); };
    register_commands(commands, modules);
}

Result<OJson> AppFixture::call(const std::string& name, const Json& args) const {
    return commands.invoke_json(*app, name, args);
}

std::string AppFixture::error_of(const std::string& name, const Json& args) const {
    auto r = call(name, args);
    return r ? std::string() : r.error().message();
}

std::string AppFixture::error_json_of(const std::string& name, const Json& args) const {
    auto r = call(name, args);
    return r ? std::string() : error_json(r.error());
}

bool AppFixture::configure(const std::function<void(Config&)>& change) {
    // Edits a copy and saves it through set_config, so a rejected change returns false.
    Config c = app->config();
    change(c);
    return app->set_config(c).has_value();
}

}  // namespace veltrin::test
