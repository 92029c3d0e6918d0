#pragma once
// One application set-up for the tests: a temporary data folder, an application state built the
// way the program builds it, the command table of its modules, a call helper and a settable clock.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/kernel/app.h"
#include "core/kernel/commands.h"
#include "core/kernel/migrate.h"
#include "core/kernel/module.h"
#include "support/testutil.h"

namespace veltrin::test {

// Every module of the program, in the program's order.
std::vector<Module> all_modules();

// The database with every module's tables, as the program opens it.
Result<Db> open_test_db(const std::filesystem::path& path);

// An application state on data_dir with the given settings saved; nullptr on failure.
std::unique_ptr<AppState> make_app(const std::filesystem::path& data_dir, const Config& config,
                                   const std::vector<Module>& modules = all_modules());

class AppFixture {
  public:
    explicit AppFixture(std::vector<Module> modules = all_modules(), Services services = {});

    TempDir dir;
    std::vector<Module> modules;
    std::unique_ptr<AppState> app;  // null when the set-up failed (see error)
    std::string error;
    CommandTable commands;

    // The application's clock reads this (Unix seconds).
    std::shared_ptr<std::atomic<std::int64_t>> clock =
        std::make_shared<std::atomic<std::int64_t>>(1'700'000'000);
    void set_now(std::int64_t t) { clock->store(t); }

    Result<OJson> call(const std::string& name, const Json& args = Json::object()) const;
    // The error text of a call that must fail ("" when it succeeded).
    std::string error_of(const std::string& name, const Json& args = Json::object()) const;
    // The same error as the page receives it (error_json; "" when the call succeeded).
    std::string error_json_of(const std::string& name, const Json& args = Json::object()) const;
    // Saves the settings through the application (as set_config does).
    bool configure(const std::function<void(Config&)>& change);
};

}  // namespace veltrin::test
