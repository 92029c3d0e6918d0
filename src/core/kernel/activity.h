#pragma once
// The activity log: what the user should see of the background work, capped at 500 entries.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "core/kernel/db.h"

namespace veltrin {

struct ActivityEntry {
    std::int64_t id = 0;
    std::int64_t ts = 0;
    std::string kind;
    std::optional<std::int64_t> show_id;
    std::string message;
};
OJson to_json(const ActivityEntry& e);

inline constexpr int kActivityCap = 500;

// Appends one entry and trims the log to the newest 500; never fails.
void log_activity(Db& db, std::int64_t now, std::string_view kind,
                  std::optional<std::int64_t> show_id, std::string_view message);
// The two halves of log_activity, for work that appends many entries in one transaction and
// trims once at its end.
void append_activity(Db& db, std::int64_t now, std::string_view kind,
                     std::optional<std::int64_t> show_id, std::string_view message);
void trim_activity(Db& db);
// The newest `limit` entries, newest first.
Result<std::vector<ActivityEntry>> list_activity(Db& db, int limit);

}  // namespace veltrin
