/*
 * Passes the arguments straight to program_main and returns its status.
 */
#include "platform/entry.h"

int main(int argc, char** argv) { return veltrin::program_main(argc, argv); }
