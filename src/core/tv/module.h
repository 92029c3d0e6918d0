#pragma once
#include "core/kernel/module.h"

namespace veltrin {

// TV follows: TVmaze, followed shows and their episodes, episode search and the scheduler
// (`search_tvmaze`, `follow_show`, `unfollow_show`, `get_shows`, `get_show_episodes`,
// `refresh_show`, `set_episode_state`, `set_show_options`, `preview_show_grabs`,
// `run_scheduler_now`; the scheduler loop; the tray entry "Check for episodes now").
Module tv_module();

}  // namespace veltrin
