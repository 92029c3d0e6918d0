#pragma once
#include "core/kernel/module.h"

namespace veltrin {

// TV follows: TVmaze, followed shows and their episodes, episode search and the scheduler
// (`search_tvmaze`, `follow_show`, `unfollow_show`, `get_shows`, `get_show_episodes`,
// `refresh_show`, `set_episode_state`, `set_show_options`, `set_show_monitor`,
// `preview_show_grabs`, `run_scheduler_now`, `get_calendar`, `get_wanted`, `search_wanted`,
// `search_episode`, `grab_episode`, `get_episode_history`, `get_show_history`,
// `get_episode_downloads`; the scheduler loop; the tray entry "Check for episodes now").
Module tv_module();

}  // namespace veltrin
