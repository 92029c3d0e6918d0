// The full command table. Each module registers its own commands; add a line per module here.
#include "core/commands.h"
#include "core/search.h"
#include "core/downloads.h"

namespace veltrin {

void register_all_commands(CommandTable& t) {
    register_core_commands(t);
    register_search_commands(t);
    register_download_commands(t);
}

}  // namespace veltrin
