#pragma once
#include "core/kernel/module.h"

namespace veltrin {

// The agent: briefs, their memory and their loop, the proposals inbox, the chat history, and the
// medic it lends the scheduler cycle.
Module agent_module();

}  // namespace veltrin
