// Login autostart on Windows: a value of the user's Run key holding the program's quoted path,
// read together with the switch the Settings app keeps for it.
#include <windows.h>

#include <fmt/format.h>

#include <cwchar>
#include <optional>

#include "platform/windows/desktop.h"
#include "platform/windows/win.h"

namespace veltrin::platform::win {

namespace fs = std::filesystem;

namespace {

constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
// Where the Settings app and Task Manager keep the user's own switch for each Run value: binary,
// first byte even (02) on, odd (03) off. It outlives the Run value.
constexpr const wchar_t* kApprovedKey =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";

std::string key_name(const wchar_t* key) {
    return "HKEY_CURRENT_USER\\" + narrow(key);
}

// A value under HKEY_CURRENT_USER as its raw bytes; nullopt when it (or its key) is missing.
Result<std::optional<std::string>> read_value(const wchar_t* key, const std::wstring& name,
                                              DWORD types) {
    for (;;) {
        DWORD size = 0;
        LSTATUS r =
            RegGetValueW(HKEY_CURRENT_USER, key, name.c_str(), types, nullptr, nullptr, &size);
        if (r == ERROR_SUCCESS) {
            std::string bytes(size, '\0');
            r = RegGetValueW(HKEY_CURRENT_USER, key, name.c_str(), types, nullptr, bytes.data(),
                             &size);
            if (r == ERROR_SUCCESS) return std::optional<std::string>(bytes.substr(0, size));
        }
        if (r == ERROR_FILE_NOT_FOUND) return std::optional<std::string>();
        if (r != ERROR_MORE_DATA)  // it grew between the two calls: again
            return fail(
                windows_error(fmt::format("cannot read {}\\{}", key_name(key), narrow(name)), r));
    }
}

Status write_value(const wchar_t* key, const std::wstring& name, DWORD type, const void* data,
                   std::size_t size) {
    LSTATUS r =
        RegSetKeyValueW(HKEY_CURRENT_USER, key, name.c_str(), type, data, static_cast<DWORD>(size));
    if (r != ERROR_SUCCESS)
        return fail(
            windows_error(fmt::format("cannot write {}\\{}", key_name(key), narrow(name)), r));
    return {};
}

bool same_path(std::wstring_view a, std::wstring_view b) {
    return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

Result<fs::path> running_program() {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0)
            return fail(windows_error("cannot find the program's own path", GetLastError()));
        if (n < buf.size()) return fs::path(buf.substr(0, n));
        buf.resize(buf.size() * 2);
    }
}

class RunKeyAutostart : public Autostart {
  public:
    RunKeyAutostart(std::wstring name, fs::path exe)
        : name_(std::move(name)), exe_(std::move(exe)) {}

    Result<bool> enabled() override {
        auto run =
            TRY(read_value(kRunKey, name_, RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND));
        if (!run) return false;
        std::wstring command(reinterpret_cast<const wchar_t*>(run->data()),
                             run->size() / sizeof(wchar_t));
        command.resize(std::wcslen(command.c_str()));
        std::wstring_view program = command;
        if (program.starts_with(L'"')) program = program.substr(1, program.find(L'"', 1) - 1);
        if (!same_path(program, TRY(exe()).native())) return false;
        auto approved = TRY(read_value(kApprovedKey, name_, RRF_RT_REG_BINARY));
        return !(approved && !approved->empty() && ((*approved)[0] & 1));
    }

    Status set(bool on) override {
        if (!on) {
            LSTATUS r = RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunKey, name_.c_str());
            if (r != ERROR_SUCCESS && r != ERROR_FILE_NOT_FOUND)
                return fail(windows_error(
                    fmt::format("cannot remove {}\\{}", key_name(kRunKey), narrow(name_)), r));
            return {};
        }
        std::wstring command = L"\"" + TRY(exe()).native() + L"\"";
        TRY_STATUS(write_value(kRunKey, name_, REG_SZ, command.c_str(),
                               (command.size() + 1) * sizeof(wchar_t)));
        // A switch the user turned off in Settings would keep it off: turn it on again.
        if (TRY(read_value(kApprovedKey, name_, RRF_RT_REG_BINARY))) {
            const BYTE on_value[12] = {2};
            TRY_STATUS(write_value(kApprovedKey, name_, REG_BINARY, on_value, sizeof on_value));
        }
        return {};
    }

  private:
    Result<fs::path> exe() const {
        if (!exe_.empty()) return exe_;
        return running_program();
    }

    std::wstring name_;
    fs::path exe_;
};

}  // namespace

std::shared_ptr<Autostart> run_key_autostart(const std::string& name, const fs::path& exe) {
    return std::make_shared<RunKeyAutostart>(widen(name), exe);
}

}  // namespace veltrin::platform::win
