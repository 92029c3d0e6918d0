#include "core/tv/module.h"

namespace veltrin {

Module tv_module() {
    Module m;
    m.name = "tv";
    m.migrations = {
        sql_migration(1, R"sql(
CREATE TABLE IF NOT EXISTS shows (
    tvmaze_id INTEGER PRIMARY KEY,
    name TEXT NOT NULL,
    status TEXT NOT NULL,
    poster_url TEXT,
    premiered TEXT,
    ended TEXT,
    network TEXT,
    imdb_id TEXT,
    followed_at INTEGER NOT NULL,
    refreshed_at INTEGER NOT NULL DEFAULT 0,
    quality_json TEXT,
    save_path_override TEXT,
    backfill INTEGER NOT NULL DEFAULT 1
);
CREATE TABLE IF NOT EXISTS episodes (
    tvmaze_ep_id INTEGER PRIMARY KEY,
    show_id INTEGER NOT NULL REFERENCES shows(tvmaze_id) ON DELETE CASCADE,
    season INTEGER NOT NULL,
    number INTEGER NOT NULL,
    title TEXT,
    airstamp TEXT,
    state TEXT NOT NULL DEFAULT 'upcoming',
    grabbed_title TEXT,
    grabbed_at INTEGER
);
CREATE INDEX IF NOT EXISTS idx_episodes_show ON episodes(show_id, season, number);
CREATE INDEX IF NOT EXISTS idx_episodes_state ON episodes(state);
)sql"),
        add_column_migration(2, "episodes", "last_searched_at", "INTEGER NOT NULL DEFAULT 0"),
        add_column_migration(3, "shows", "search_alias", "TEXT"),
        add_column_migration(4, "shows", "alias_status", "TEXT"),
    };
    return m;
}

}  // namespace veltrin
