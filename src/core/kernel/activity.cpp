/*
 * Writes and reads the activity table. log_activity appends one row and then trims the table;
 * callers that batch many appends call append_activity and trim_activity separately. list_activity
 * reads rows back newest first by id. The write paths never report errors.
 */
#include "core/kernel/activity.h"

namespace veltrin {

OJson to_json(const ActivityEntry& e) {
    OJson j;
    j["id"] = e.id;
    j["ts"] = e.ts;
    j["kind"] = e.kind;
    j["showId"] = or_null(e.show_id);
    j["message"] = e.message;
    return j;
}

void append_activity(Db& db, std::int64_t now, std::string_view kind,
                     std::optional<std::int64_t> show_id, std::string_view message) {
    // If prepare fails, the insert is skipped, and the outcome of run is discarded, so callers
    // never see an error.
    if (auto st = db.prepare(
            "INSERT INTO activity (ts, kind, show_id, message) VALUES (?1, ?2, ?3, ?4)")) {
        (void)st->bind(1, now).bind(2, kind).bind(3, show_id).bind(4, message).run();
    }
}

// With kActivityCap 500, OFFSET 499 selects the 500th-newest id and every smaller id is deleted.
// With fewer than 500 rows the subquery yields NULL, `id < NULL` matches nothing, and nothing is
// removed.
void trim_activity(Db& db) {
    // Everything older than the newest 500 (found through the key, without scanning the log).
    if (auto st = db.prepare("DELETE FROM activity WHERE id < (SELECT id FROM activity ORDER BY id "
                             "DESC LIMIT 1 OFFSET ?1 - 1)")) {
        (void)st->bind(1, kActivityCap).run();
    }
}

void log_activity(Db& db, std::int64_t now, std::string_view kind,
                  std::optional<std::int64_t> show_id, std::string_view message) {
    append_activity(db, now, kind, show_id, message);
    trim_activity(db);
}

Result<std::vector<ActivityEntry>> list_activity(Db& db, int limit) {
    auto st = TRY(db.prepare(
        "SELECT id, ts, kind, show_id, message FROM activity ORDER BY id DESC LIMIT ?1"));
    st.bind(1, limit);
    std::vector<ActivityEntry> out;
    // step returns false once the rows run out; a step error leaves through TRY.
    while (TRY(st.step())) {
        out.push_back(
            {st.col_int(0), st.col_int(1), st.col_text(2), st.col_opt_int(3), st.col_text(4)});
    }
    return out;
}

}  // namespace veltrin
