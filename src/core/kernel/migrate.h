#pragma once
// The database of all modules: opening it and bringing each module's tables up to date.
#include <filesystem>
#include <vector>

#include "core/kernel/db.h"
#include "core/kernel/module.h"

namespace veltrin {

// Opens (creating if missing) the database with WAL and foreign keys, then applies each module's
// migrations that are newer than its recorded version. Modules are migrated in list order.
Result<Db> open_database(const std::filesystem::path& path, const std::vector<Module>& modules);

// Applies the module's pending migrations; each runs in one transaction with its version record.
Status migrate_module(Db& db, const Module& module);

// The version recorded for a module (0: none yet).
Result<int> module_version(Db& db, const std::string& module);

}  // namespace veltrin
