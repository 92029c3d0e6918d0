#pragma once
// A module is one subsystem described once: its commands, its tables, what it starts in the
// background, its tray entries and the events it emits. main.cpp lists the modules; the shells
// and the kernel know none of them by name.
#include <functional>
#include <string>
#include <vector>

#include "core/base/error.h"

namespace veltrin {

class AppState;
class CommandTable;
class Db;

// One step of a module's schema. Steps run in the order of their versions (1, 2, 3, ...), each in
// its own transaction together with the record of the module's new version.
struct Migration {
    int version = 0;
    std::function<Status(Db&)> apply;
};

// A migration that runs SQL text.
Migration sql_migration(int version, std::string sql);
// A migration that adds a column unless the table already has it (databases made before the
// module's versions were recorded may have it).
Migration add_column_migration(int version, std::string table, std::string column,
                               std::string declaration);

// A tray menu entry. Runs on a pool thread; the answer is shown as a notification when not empty.
struct TrayEntry {
    std::string label;
    std::function<Result<std::string>(AppState&)> run;
};

struct Module {
    std::string name;  // also the key of its schema version
    std::vector<Migration> migrations;
    std::function<void(CommandTable&)> register_commands;
    // Wires the module into a freshly built application state, before any command runs (hooks it
    // lends to other modules).
    std::function<void(AppState&)> attach;
    // Background work, started once when the shell is ready; returns at once (work goes to the
    // pool and watches AppState::shutdown).
    std::function<void(AppState&)> start;
    std::vector<TrayEntry> tray;
    std::vector<std::string> events;  // names of the events it emits
};

// Registers the commands of every module.
void register_commands(CommandTable& table, const std::vector<Module>& modules);
// Starts the background work of every module.
void start_modules(AppState& app, const std::vector<Module>& modules);
// The tray entries of every module, in module order.
std::vector<TrayEntry> tray_entries(const std::vector<Module>& modules);

// The kernel's own module: settings, activity, autostart, app information, links.
Module kernel_module();

}  // namespace veltrin
