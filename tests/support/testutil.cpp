/*
 * Helpers shared by the tests: a self-removing temporary folder, running a program with captured
 * output under a time limit, a free loopback port, environment and UTC time wrappers, and
 * whole-file reads and writes. run_process and free_port have Windows and POSIX versions that
 * behave alike. Both output streams are captured in full, and the child is killed once the timeout
 * passes.
 */
#include "support/testutil.h"

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#include <ws2tcpip.h>

#include <thread>

#include "platform/windows/web_host.h"
#include "platform/windows/win.h"
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace veltrin::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
    std::random_device rd;
    // create_directory returns false for a name that already exists, so a clash draws a new random
    // name; 100 failures in a row throw.
    for (int i = 0; i < 100; ++i) {
        auto p = fs::temp_directory_path() / ("veltrin-test-" + std::to_string(rd()));
        std::error_code ec;
        if (fs::create_directory(p, ec)) {
            path_ = p;
            return;
        }
    }
    throw std::runtime_error("could not create a temporary folder");
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing.
    fs::remove_all(path_, ec);
}

#ifdef _WIN32
namespace {

// The parent's environment with the given names set: a sorted, double-NUL-ended block.
std::wstring environment_block(const std::map<std::string, std::string>& env) {
    std::map<std::wstring, std::wstring, std::less<>> vars;
    if (wchar_t* block = GetEnvironmentStringsW()) {
        for (wchar_t* p = block; *p; p += wcslen(p) + 1) {
            std::wstring entry = p;
            // Searching from index 1 keeps entries whose name starts with '=' whole.
            auto eq = entry.find(L'=', 1);
            if (eq != std::wstring::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        FreeEnvironmentStringsW(block);
    }
    // Given names replace inherited ones. The map keeps entries sorted; each entry ends in NUL,
    // and one more NUL ends the block.
    for (const auto& [k, v] : env) vars[platform::win::widen(k)] = platform::win::widen(v);
    std::wstring out;
    for (const auto& [k, v] : vars) out += k + L"=" + v + L'\0';
    return out + L'\0';
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv,
                          const std::map<std::string, std::string>& env, int timeout_s,
                          const std::string& stdin_text) {
    ProcessResult r;
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE out_r, out_w, err_r, err_w, in_r, in_w;
    if (!CreatePipe(&out_r, &out_w, &sa, 0) || !CreatePipe(&err_r, &err_w, &sa, 0) ||
        !CreatePipe(&in_r, &in_w, &sa, 0))
        return r;
    // Only the child's ends stay inheritable; if the child also inherited in_w, its stdin would
    // never reach end of file.
    for (HANDLE h : {out_r, err_r, in_w}) SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in_r;
    si.hStdOutput = out_w;
    si.hStdError = err_w;
    std::wstring cmd;
    for (const auto& a : argv) cmd += (cmd.empty() ? L"" : L" ") + platform::win::quote_arg(platform::win::widen(a));
    std::wstring block = environment_block(env);
    PROCESS_INFORMATION pi{};
    BOOL started = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE,
                                  CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, block.data(),
                                  nullptr, &si, &pi);
    for (HANDLE h : {out_w, err_w, in_r}) CloseHandle(h);
    if (!started) {
        for (HANDLE h : {out_r, err_r, in_w}) CloseHandle(h);
        return r;
    }
    auto drain = [](HANDLE h, std::string& to) {
        char buf[4096];
        DWORD n = 0;
        while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) to.append(buf, n);
    };
    // Output drains on two threads while stdin is written, so a child blocked on a full pipe
    // cannot stall the parent.
    std::thread out_reader(drain, out_r, std::ref(r.out));
    std::thread err_reader(drain, err_r, std::ref(r.err));
    DWORD wrote = 0;
    if (!stdin_text.empty())
        WriteFile(in_w, stdin_text.data(), static_cast<DWORD>(stdin_text.size()), &wrote, nullptr);
    CloseHandle(in_w);
    bool ended = WaitForSingleObject(pi.hProcess, static_cast<DWORD>(timeout_s) * 1000) ==
                 WAIT_OBJECT_0;
    // A timed-out process is killed and awaited so the readers finish; exit_code then keeps its
    // default.
    if (!ended) {
        TerminateProcess(pi.hProcess, 1);
        WaitForSingleObject(pi.hProcess, INFINITE);
    }
    out_reader.join();
    err_reader.join();
    DWORD code = 0;
    if (ended && GetExitCodeProcess(pi.hProcess, &code)) r.exit_code = static_cast<int>(code);
    for (HANDLE h : {out_r, err_r, pi.hProcess, pi.hThread}) CloseHandle(h);
    // Windows programs end their lines with CR LF; the tests read LF.
    for (std::string* text : {&r.out, &r.err})
        std::erase_if(*text, [](char c) { return c == '\r'; });
    return r;
}

int free_port() {
    WSADATA d;
    // Winsock must be started before any socket call. The zeroed address asks for port 0, so the
    // system picks a free loopback port, which getsockname reads back and the closed socket leaves
    // for the caller.
    WSAStartup(MAKEWORD(2, 2), &d);
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    int port = ntohs(a.sin_port);
    closesocket(s);
    return port;
}
#else
ProcessResult run_process(const std::vector<std::string>& argv,
                          const std::map<std::string, std::string>& env, int timeout_s,
                          const std::string& stdin_text) {
    ProcessResult r;
    int out_pipe[2], err_pipe[2], in_pipe[2];
    if (pipe(out_pipe) || pipe(err_pipe) || pipe(in_pipe)) return r;
    pid_t pid = fork();
    if (pid == 0) {
        // After the pipe ends become fds 0, 1 and 2, all six originals close, so the parent sees
        // end of file once the child lets go of 1 and 2.
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1], in_pipe[0], in_pipe[1]})
            close(fd);
        // Variables are set over the inherited environment. execv treats argv[0] as a path without
        // a PATH search, and exit code 127 marks a failed exec.
        for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    close(in_pipe[0]);
    if (!stdin_text.empty()) (void)!write(in_pipe[1], stdin_text.data(), stdin_text.size());
    close(in_pipe[1]);

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    int open_fds = 2;
    char buf[4096];
    while (open_fds > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            kill(pid, SIGKILL);
            break;
        }
        // A timed-out or interrupted poll loops back to the deadline check.
        if (poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            // POLLHUP counts too, so a closed pipe gives a 0-byte read that retires it.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_fds;
            } else {
                (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0) close(f.fd);
    int status = 0;
    waitpid(pid, &status, 0);
    // The result is -1 when a signal ended the child, the timeout kill included: a program still
    // running at a 5 s limit gives its output so far and -1.
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

int free_port() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    // Port 0 asks the system for a free port; the socket is then closed to leave that port for the
    // caller.
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    int port = ntohs(a.sin_port);
    close(s);
    return port;
}

#endif

void set_env(const char* name, const char* value) {
#ifdef _WIN32
    // An empty value removes the variable here, so a null value unsets it on both platforms.
    _putenv_s(name, value ? value : "");
#else
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
#endif
}

std::tm utc_time(std::time_t t) {
    std::tm tm{};
#ifdef _WIN32
    gmtime_s(&tm, &t);
#else
    gmtime_r(&t, &tm);
#endif
    return tm;
}

std::string read_text(const fs::path& p) {
    // Binary mode keeps CR LF as is; a file that cannot be opened reads as an empty string.
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_text(const fs::path& p, const std::string& text) {
    // Missing parent folders are created first; an existing file is truncated.
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

}  // namespace veltrin::test
