#pragma once
// Helpers for the tests that run the real program: a child process in its own process group
// (killed with everything it started), an Xvfb display, waiting with a time limit.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/testutil.h"

// For the XEvent layout only; its function names are looked up at run time.
#include <X11/Xlib.h>
#undef Status
#undef Bool

extern char** environ;

namespace veltrin::test {

// Polls pred every 50 ms until it holds or the time is up.
inline bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return pred();
}

// A program running in the background with its output in files. The destructor kills its whole
// process group, so nothing it started outlives the test.
class Child {
  public:
    // env: variables to set; an empty value removes the variable. keep_fd stays open in the child.
    Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
          const std::filesystem::path& out, const std::filesystem::path& err, int keep_fd = -1) {
        std::vector<std::string> envs;
        for (char** e = environ; *e; ++e) {
            std::string kv = *e;
            auto key = kv.substr(0, kv.find('='));
            if (!env.count(key)) envs.push_back(kv);
        }
        for (const auto& [k, v] : env)
            if (!v.empty()) envs.push_back(k + "=" + v);
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0);
            int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int n = open("/dev/null", O_RDONLY);
            dup2(n, 0);
            dup2(o, 1);
            dup2(e, 2);
            for (int fd = 3; fd < 1024; ++fd)
                if (fd != keep_fd) close(fd);
            std::vector<char*> args, envp;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            for (const auto& kv : envs) envp.push_back(const_cast<char*>(kv.c_str()));
            envp.push_back(nullptr);
            execve(args[0], args.data(), envp.data());
            _exit(127);
        }
        if (pid_ > 0) setpgid(pid_, pid_);
    }
    ~Child() { stop(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }

    // The exit status once the process ended within the limit (-1: killed by a signal).
    std::optional<int> wait_exit(std::chrono::milliseconds limit) {
        if (exit_code_) return exit_code_;
        wait_until(
            [&] {
                int status = 0;
                if (waitpid(pid_, &status, WNOHANG) == pid_)
                    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                return exit_code_.has_value();
            },
            limit);
        return exit_code_;
    }

    bool running() { return !wait_exit(std::chrono::milliseconds(0)); }

    void signal(int sig) const {
        if (pid_ > 0) kill(pid_, sig);
    }

    void stop() {
        if (pid_ <= 0) return;
        kill(-pid_, SIGKILL);
        if (!exit_code_) {
            int status = 0;
            waitpid(pid_, &status, 0);
            exit_code_ = -1;
        }
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
    std::optional<int> exit_code_;
};

// An Xvfb server on a display number it picks itself (-displayfd).
class Xvfb {
  public:
    explicit Xvfb(const std::filesystem::path& dir, const std::string& screen = "1600x1000x24") {
        if (access("/usr/bin/Xvfb", X_OK) != 0) return;
        int fds[2];
        if (pipe(fds) != 0) return;
        child_.emplace(
            // Abstract-namespace socket only: with -displayfd Xvfb takes no lock file, and a
            // socket file in /tmp/.X11-unix can be replaced by a server starting beside it (or be
            // left behind by a killed one); binding an abstract name is atomic and leaves nothing.
            std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", std::to_string(fds[1]),
                                     "-screen", "0", screen, "-nolisten", "tcp", "-nolisten",
                                     "unix"},
            std::map<std::string, std::string>{}, dir / "xvfb.out", dir / "xvfb.err", fds[1]);
        close(fds[1]);
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        char c;
        while (poll(&p, 1, 10'000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        close(fds[0]);
        if (!number.empty()) display_ = ":" + number;
    }
    // ":N", or empty when no server could be started.
    const std::string& display() const { return display_; }

  private:
    std::optional<Child> child_;
    std::string display_;
};

// The ICCCM state a window manager gave a window: "Normal", "Iconic", "Withdrawn", or empty when
// the window has none (never managed, or withdrawn and the property removed).
inline std::string wm_state(const std::string& display, unsigned long window) {
    auto r = run_process({"/usr/bin/xprop", "-id", std::to_string(window), "WM_STATE"},
                         {{"DISPLAY", display}}, 10);
    auto at = r.out.find("window state: ");
    if (at == std::string::npos) return "";
    at += 14;
    return r.out.substr(at, r.out.find('\n', at) - at);
}

// Asks a window to close, as a window manager does (WM_DELETE_WINDOW), through the system's
// libX11 loaded at run time.
inline bool request_window_close(const std::string& display, unsigned long window) {
    void* lib = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return false;
    using OpenFn = void* (*)(const char*);
    using AtomFn = unsigned long (*)(void*, const char*, int);
    using SendFn = int (*)(void*, unsigned long, int, long, void*);
    using FlushFn = int (*)(void*);
    auto open_display = reinterpret_cast<OpenFn>(dlsym(lib, "XOpenDisplay"));
    auto intern = reinterpret_cast<AtomFn>(dlsym(lib, "XInternAtom"));
    auto send = reinterpret_cast<SendFn>(dlsym(lib, "XSendEvent"));
    auto flush = reinterpret_cast<FlushFn>(dlsym(lib, "XFlush"));
    auto close_display = reinterpret_cast<FlushFn>(dlsym(lib, "XCloseDisplay"));
    bool ok = false;
    if (open_display && intern && send && flush && close_display) {
        if (void* d = open_display(display.c_str())) {
            XEvent ev{};
            ev.xclient.type = ClientMessage;
            ev.xclient.window = window;
            ev.xclient.message_type = intern(d, "WM_PROTOCOLS", False);
            ev.xclient.format = 32;
            ev.xclient.data.l[0] = static_cast<long>(intern(d, "WM_DELETE_WINDOW", False));
            ev.xclient.data.l[1] = CurrentTime;
            ok = send(d, window, False, NoEventMask, &ev) != 0;
            flush(d);
            close_display(d);
        }
    }
    dlclose(lib);
    return ok;
}

}  // namespace veltrin::test
