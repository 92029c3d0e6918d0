// The Windows entry point: the arguments arrive as UTF-16 and go on as UTF-8, and the console
// (when there is one) shows UTF-8.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/entry.h"
#include "platform/windows/win.h"

int wmain(int argc, wchar_t** wargv) {
    SetConsoleOutputCP(CP_UTF8);
    // The log, sent to a file or a pipe, would be held back in the C runtime's buffer: each line
    // is written as it happens.
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    std::vector<std::string> args;
    args.reserve(static_cast<std::size_t>(argc));
    for (int i = 0; i < argc; ++i) args.push_back(veltrin::platform::win::narrow(wargv[i]));
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return veltrin::program_main(argc, argv.data());
}
