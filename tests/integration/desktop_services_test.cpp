// The desktop's login autostart entry and its secret storage, through the real program
// (`veltrin invoke` uses the same services as the window).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include "integration/shell_support.h"

using namespace veltrin::test;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Each test has its own TempDir, and env() points the program's data folder, every XDG folder and
// HOME into it, so nothing outside is read or written.
class DesktopServicesTest : public ::testing::Test {
  protected:
    std::map<std::string, std::string> env() const {
        // DISPLAY is empty and the session bus points at a socket that does not exist, so the
        // program meets no desktop session and no keyring; the file fallback test depends on this.
        return {{"VELTRIN_DATA_DIR", (dir_.path() / "data").string()},
                {"XDG_CONFIG_HOME", (dir_.path() / "config").string()},
                {"XDG_DATA_HOME", (dir_.path() / "share").string()},
                {"XDG_CACHE_HOME", (dir_.path() / "cache").string()},
                {"HOME", dir_.path().string()},
                {"DISPLAY", ""},
                {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}};
    }
    ProcessResult invoke(const std::string& command, const std::string& args = "{}") const {
        return run_process({VELTRIN_BINARY, "invoke", command, args}, env(), 60);
    }
    fs::path entry() const {
        // The entry lives under XDG_CONFIG_HOME/autostart, which env() places inside the test's
        // folder.
        return dir_.path() / "config" / "autostart" / "com.marvek.veltrin.desktop";
    }

    TempDir dir_;
};

TEST_F(DesktopServicesTest, AutostartEntryHoldsTheProgramPath) {
    auto on = invoke("set_autostart", R"({"enabled": true})");
    ASSERT_EQ(on.exit_code, 0) << on.err;
    auto text = read_text(entry());
    EXPECT_NE(text.find("[Desktop Entry]\n"), std::string::npos);
    // The Exec line must hold the binary's canonical path in double quotes, ended by a newline.
    EXPECT_NE(text.find("Exec=\"" + fs::canonical(VELTRIN_BINARY).string() + "\"\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(json::parse(invoke("get_autostart").out), true);

    auto off = invoke("set_autostart", R"({"enabled": false})");
    ASSERT_EQ(off.exit_code, 0) << off.err;
    EXPECT_FALSE(fs::exists(entry()));
    EXPECT_EQ(json::parse(invoke("get_autostart").out), false);
    // Turning off what is already off is not an error.
    EXPECT_EQ(invoke("set_autostart", R"({"enabled": false})").exit_code, 0);
}

// Each case overwrites the same entry in turn. Only keys inside the [Desktop Entry] group count,
// spaces around '=' are still read, and text with no such group reads as off.
TEST_F(DesktopServicesTest, EntryTheUserDisabledReadsAsOff) {
    struct Case {
        const char* what;
        const char* content;
        bool on;
    };
    const Case cases[] = {
        {"plain entry", "[Desktop Entry]\nType=Application\nExec=/x\n", true},
        {"hidden", "[Desktop Entry]\nExec=/x\nHidden=true\n", false},
        {"disabled in GNOME", "[Desktop Entry]\nExec=/x\nX-GNOME-Autostart-enabled=false\n", false},
        {"explicitly enabled",
         "[Desktop Entry]\nExec=/x\nHidden=false\nX-GNOME-Autostart-enabled=true\n", true},
        {"spaces around =", "[Desktop Entry]\nExec=/x\nHidden = true\n", false},
        {"flag in another group", "[Desktop Entry]\nExec=/x\n[Desktop Action x]\nHidden=true\n",
         true},
        {"not a desktop entry", "garbage\n", false},
    };
    for (const auto& tc : cases) {
        write_text(entry(), tc.content);
        auto r = invoke("get_autostart");
        ASSERT_EQ(r.exit_code, 0) << tc.what << r.err;
        EXPECT_EQ(json::parse(r.out), tc.on) << tc.what;
    }
}

TEST_F(DesktopServicesTest, AutostartFailureIsReported) {
    // A plain file where the autostart folder belongs makes creating that folder fail, which must
    // give exit code 1.
    write_text(dir_.path() / "config" / "autostart", "a file where the folder should be");
    auto r = invoke("set_autostart", R"({"enabled": true})");
    EXPECT_EQ(r.exit_code, 1);
    // The command's error is the last line; diagnostics may come before it.
    EXPECT_NE(
        r.err.find("\nautostart: cannot create " + (dir_.path() / "config" / "autostart").string()),
        std::string::npos)
        << r.err;
}

constexpr const char* kSecrets =
    R"({"config": {"prowlarrApiKey": "pk-3f9a", "qbitPassword": "qp-71c2"}})";

TEST_F(DesktopServicesTest, SecretsFallBackToAUserOnlyFile) {
    auto saved = invoke("set_config", kSecrets);
    ASSERT_EQ(saved.exit_code, 0) << saved.err;
    // With the bus unreachable, set_config falls back to this file and says so on stderr.
    fs::path file = dir_.path() / "data" / "secrets.json";
    EXPECT_NE(saved.err.find("[veltrin] the desktop keyring did not answer"), std::string::npos)
        << saved.err;
    EXPECT_NE(saved.err.find("this data folder keeps its secrets in " + file.string() +
                             " (readable by you only) from now on"),
              std::string::npos)
        << saved.err;
    // secret-store records which store the folder chose; later runs read it back.
    EXPECT_EQ(read_text(dir_.path() / "data" / "secret-store"), "file\n");
    EXPECT_NE(read_text(file).find("pk-3f9a"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // Only the permission bits are compared: owner read and write, nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600);
    // The secret must go only to secrets.json, never into config.json.
    EXPECT_EQ(read_text(dir_.path() / "data" / "config.json").find("pk-3f9a"), std::string::npos);

    auto cfg = json::parse(invoke("get_config").out);
    EXPECT_EQ(cfg["prowlarrApiKey"], "pk-3f9a");
    EXPECT_EQ(cfg["qbitPassword"], "qp-71c2");
}

TEST_F(DesktopServicesTest, SecretsLiveInTheDesktopKeyring) {
    for (const char* tool : {"/usr/bin/dbus-run-session", "/usr/bin/gnome-keyring-daemon"})
        if (access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
    // Each run is a private session bus with its own keyring daemon, unlocked with a password;
    // the keyring itself is a file under XDG_DATA_HOME, so the second session finds what the
    // first one stored.
    auto in_session = [&](const std::string& command, const std::string& args) {
        auto e = env();
        // Dropped so the test's map cannot point the program at the dead socket; dbus-run-session
        // provides the session's own address.
        e.erase("DBUS_SESSION_BUS_ADDRESS");
        // Exit 77 marks a keyring daemon that would not start, which the test reads as a skip
        // rather than a failure; after the script, sh receives the binary as $0 and the command
        // and its arguments as $1 and $2.
        std::string script =
            "printf test-password | gnome-keyring-daemon --unlock --components=secrets >/dev/null "
            "2>&1 "
            "|| exit 77; exec \"$0\" invoke \"$1\" \"$2\"";
        return run_process({"/usr/bin/dbus-run-session", "--", "/bin/sh", "-c", script,
                            VELTRIN_BINARY, command, args},
                           e, 60);
    };
    auto saved = in_session("set_config", kSecrets);
    if (saved.exit_code == 77)
        GTEST_SKIP() << "gnome-keyring-daemon could not start here: " << saved.err;
    ASSERT_EQ(saved.exit_code, 0) << saved.err;
    // No fallback message means the keyring took the secrets.
    EXPECT_EQ(saved.err.find("did not answer"), std::string::npos) << saved.err;
    EXPECT_EQ(read_text(dir_.path() / "data" / "secret-store"), "keyring\n");
    // With the keyring in use, neither file may contain either secret.
    for (const char* name : {"config.json", "secrets.json"}) {
        auto text = read_text(dir_.path() / "data" / name);
        EXPECT_EQ(text.find("pk-3f9a"), std::string::npos) << name;
        EXPECT_EQ(text.find("qp-71c2"), std::string::npos) << name;
    }

    auto loaded = in_session("get_config", "{}");
    ASSERT_EQ(loaded.exit_code, 0) << loaded.err;
    auto cfg = json::parse(loaded.out);
    EXPECT_EQ(cfg["prowlarrApiKey"], "pk-3f9a");
    EXPECT_EQ(cfg["qbitPassword"], "qp-71c2");

    // Clearing a secret removes it from the keyring.
    auto cleared = in_session("set_config",
                              R"({"config": {"prowlarrApiKey": "", "qbitPassword": "qp-71c2"}})");
    ASSERT_EQ(cleared.exit_code, 0) << cleared.err;
    cfg = json::parse(in_session("get_config", "{}").out);
    EXPECT_EQ(cfg["prowlarrApiKey"], "");
    EXPECT_EQ(cfg["qbitPassword"], "qp-71c2");

    // Without the keyring (no session bus), this data folder still keeps its secrets there: the
    // start says so, a save fails, and nothing goes to a file.
    auto away = invoke("set_config", kSecrets);
    // The folder stays bound to the keyring even when it cannot be reached: the save fails with 1
    // and no secrets.json appears.
    EXPECT_EQ(away.exit_code, 1);
    EXPECT_NE(away.err.find("the Prowlarr API key and the qBittorrent password start empty"),
              std::string::npos)
        << away.err;
    EXPECT_NE(away.err.find("io error: the desktop keyring keeps this data folder's secrets and "
                            "cannot be reached"),
              std::string::npos)
        << away.err;
    EXPECT_FALSE(fs::exists(dir_.path() / "data" / "secrets.json"));
    EXPECT_EQ(read_text(dir_.path() / "data" / "secret-store"), "keyring\n");
}

}  // namespace
