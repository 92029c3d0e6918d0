#pragma once
#include "core/kernel/module.h"

namespace veltrin {

// The agent: briefs, their memory, the proposals inbox and the chat history.
Module agent_module();

}  // namespace veltrin
