/*
 * Runs one start-up step over the module list in list order: registering commands, starting
 * background work, or gathering tray entries; a module whose hook is empty is skipped.
 */
#include "core/kernel/module.h"

#include "core/kernel/app.h"
#include "core/kernel/commands.h"

namespace veltrin {

void register_commands(CommandTable& table, const std::vector<Module>& modules) {
    for (const auto& m : modules)
        if (m.register_commands) m.register_commands(table);
}

void start_modules(AppState& app, const std::vector<Module>& modules) {
    for (const auto& m : modules)
        if (m.start) m.start(app);
}

std::vector<TrayEntry> tray_entries(const std::vector<Module>& modules) {
    std::vector<TrayEntry> out;
    for (const auto& m : modules) out.insert(out.end(), m.tray.begin(), m.tray.end());
    return out;
}

}  // namespace veltrin
