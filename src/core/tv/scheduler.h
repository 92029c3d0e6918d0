#pragma once
// The scheduler cycle: refresh stale shows, plan and grab their due episodes, then read the
// torrent list to mark finished episodes "downloaded" and dead ledger grabs "stalled", and hand
// the first two stalled grabs to the medic when one is installed. The loop runs it on a timer.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/downloads/grab.h"
#include "core/downloads/qbit.h"
#include "core/kernel/app.h"
#include "core/tv/episode_search.h"

namespace veltrin {

// A dead grab of the ledger, as the medic receives it.
struct StalledGrab {
    std::string title;  // the ledger's title
    std::string hash;   // the torrent's info hash
    std::int64_t size = 0;
    // The episodes a scheduler grab was for; they are "wanted" again once it is found dead.
    std::vector<std::int64_t> episode_ids;
};

// Looks for a live replacement of one stalled grab. Installed by a later module; runs inside the
// cycle, after the completion check, with the cycle's copy of the settings.
using MedicHook = std::function<void(AppState&, const Config&, const StalledGrab&)>;

// What the TV module keeps per application.
struct TvState {
    std::atomic<bool> cycle_running{false};
    // A check the user asked for wants its one-line result in the activity log: the cycle that
    // ends next writes it (the running one, when the check found a cycle under way).
    std::atomic<bool> result_wanted{false};
    std::mutex medic_mu;
    MedicHook medic;
    // Replaces the planner's searches (benchmarks, tests); empty: the aggregated search.
    EpisodeSearcher searcher;
};

// Installs (or, with an empty hook, removes) the medic.
void set_medic(AppState& app, MedicHook hook);

inline constexpr std::int64_t kRefreshAfterSeconds = 72'000;  // 20 hours
inline constexpr std::int64_t kDeadAfterSeconds = 3'600;
inline constexpr std::size_t kMedicPerCycle = 2;

// schedulerMinutes kept to 5..1440.
std::uint32_t clamp_scheduler_minutes(std::uint32_t minutes);

// Whether the cycle refreshes a show's TVmaze data: stale (more than 20 hours), and not an
// ended show with nothing wanted.
bool needs_refresh(const ShowSummary& show, std::int64_t now);

// A torrent without peers: fetching metadata, or stalled without seeds, for more than an hour.
bool is_dead_torrent(const QbitTorrent& t, std::int64_t now);

// Marks the ledger rows of dead torrents "stalled" (matched by info hash, then by normalised name)
// and returns them; the episodes of a dead scheduler grab are "wanted" again. The caller holds the
// database lock and writes the activity entries once it knows whether each torrent was stopped.
std::vector<StalledGrab> check_stalls(Db& db, const std::vector<QbitTorrent>& torrents,
                                      std::int64_t now);

// Episodes "grabbed" whose normalised title is a finished name become "downloaded", and ledger
// rows "grabbed" with that exact title "completed". Returns how many episodes changed.
std::size_t mark_downloaded(Db& db, const std::set<std::string>& finished_names);

// The ledger rows of finished torrents (by info hash, then normalised name) become "completed",
// and the episodes a scheduler grab was for "downloaded". Returns how many episodes changed.
std::size_t mark_completed(Db& db, const std::vector<QbitTorrent>& finished);

// "Harbor Lights S02E05" or "Harbor Lights S02 season pack".
std::string pick_label(const EpisodePick& pick);

// What became of a pick: sent, already had (its episodes marked "grabbed" again), or another
// grab for it still being settled (nothing done).
enum class PickGrab { Sent, Had, Waiting };

// Sends one pick through the ledger as road `road`: its episodes are marked "grabbed" with its
// title, with an activity entry, in the transaction of its ledger row. The show's save folder,
// else the settings' TV folder. The grab's error, when it failed.
Result<PickGrab> grab_pick(AppState& app, const Config& cfg, const ShowSummary& show,
                           const EpisodePick& pick, const std::optional<HeldTorrents>& held,
                           std::string_view road);

// Wires the scheduler into the grab ledger (settled grabs mark their episodes).
void attach_scheduler(AppState& app);

// What a cycle went through: the followed shows it looked at, the picks it grabbed, and what
// failed (a show whose planning failed, a pick that did not reach qBittorrent).
struct CycleCounts {
    std::uint64_t shows = 0;
    std::uint64_t grabbed = 0;
    std::uint64_t failed = 0;
};
// "Checked 12 shows · 2 grabbed · 1 failed"
std::string cycle_result_text(const CycleCounts& counts);

// One cycle; the number of picks grabbed. 0 at once when a cycle is already running. Its end is
// the event "scheduler-cycle" with the counts and their text (`grabs`, `shows`, `failed`,
// `message`).
Result<std::uint64_t> run_cycle(AppState& app);

// What started a cycle; decides its console line.
enum class CycleTrigger { Loop, Manual, Tray };
// run_cycle with the trigger's console line. A check from the window or the tray also ends with
// its one-line result in the activity log.
void run_cycle_reported(AppState& app, CycleTrigger trigger);

// The background loop: the first cycle after TvTimings::first_cycle_delay, then one every
// schedulerMinutes (clamped) counted from the end of the previous one, until shutdown.
void scheduler_loop(AppState& app);

}  // namespace veltrin
