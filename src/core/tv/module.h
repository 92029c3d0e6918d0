#pragma once
#include "core/kernel/module.h"

namespace veltrin {

// TV follows: followed shows and their episodes.
Module tv_module();

}  // namespace veltrin
