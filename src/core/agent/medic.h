#pragma once
// The medic: a dead grab found by the scheduler cycle is stopped, and a short, tightly budgeted
// agent run hunts a live release of the same content, to grab ("auto") or to propose.
#include <string>

#include "core/agent/tools.h"
#include "core/kernel/app.h"
#include "core/tv/scheduler.h"

namespace veltrin {

// The plan of the hunt: the dead title's clean title as the query; up to four of its words
// (longer than 2 bytes, or all digits) as include terms in match_text form, then "s02e05" when
// season and episode are known; its resolution; at most twice its size (at least 3 GB); 5 seeders.
HuntPlan medic_plan(const StalledGrab& dead);

// The medic run's system message.
std::string medic_prompt(const std::string& dead_title, bool may_grab);

// Stops the dead torrent, runs the hunt under its 180-second deadline and reports the outcome in
// the activity log (and with a notification after a swap).
void run_medic(AppState& app, const Config& config, const StalledGrab& dead);

}  // namespace veltrin
