#pragma once
// The program's own start, called by each system's entry point with the arguments as UTF-8.

namespace veltrin {

int program_main(int argc, char** argv);

}  // namespace veltrin
