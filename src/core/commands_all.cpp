// The full command table. Each module registers its own commands; add a line per module here.
#include "core/commands.h"
#include "core/search.h"

namespace veltrin {

void register_all_commands(CommandTable& t) {
    register_core_commands(t);
    register_search_commands(t);
}

}  // namespace veltrin
