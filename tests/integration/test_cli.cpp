// The command line as users and scripts run it: `veltrin invoke`, `--version`, start-up failures.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <sstream>

#include "core/kernel/config.h"
#include "core/kernel/db.h"
#include "support/testutil.h"

using namespace veltrin;
using veltrin::test::run_process;
using veltrin::test::TempDir;

namespace {

// Standard error without the diagnostic lines ("[veltrin] ..."): what the user's script reads.
std::string without_diagnostics(const std::string& err) {
    // rfind(prefix, 0) == 0 is a prefix test, so only lines that start with "[veltrin] " are
    // dropped; every kept line gets a "\n", including a last line that had none.
    std::string out, line;
    std::istringstream in(err);
    while (std::getline(in, line))
        if (line.rfind("[veltrin] ", 0) != 0) out += line + "\n";
    return out;
}

// Runs the binary as "invoke <args>" against the given data folder and strips the diagnostic
// lines, so tests compare the user-facing error text exactly.
veltrin::test::ProcessResult invoke(const TempDir& dir, std::vector<std::string> args) {
    args.insert(args.begin(), {VELTRIN_BINARY, "invoke"});
    auto r = run_process(args, {{"VELTRIN_DATA_DIR", dir.str()}});
    r.err = without_diagnostics(r.err);
    return r;
}

}  // namespace

TEST(Cli, VersionAndUnknownCommand) {
    auto v = run_process({VELTRIN_BINARY, "--version"});
    EXPECT_EQ(v.exit_code, 0);
    EXPECT_EQ(v.out, "veltrin 0.2.0\n");
    TempDir dir;
    auto r = invoke(dir, {"no_such_command"});
    EXPECT_EQ(r.exit_code, 1);
    // The unknown command is quoted in backticks and the process exits with 1.
    EXPECT_EQ(r.err, "unknown command `no_such_command`\n");
}

// The program for a home server: none of the desktop's libraries is linked (so none is needed to
// install or run it), and it answers as `veltrin` does.
TEST(Cli, TheServerProgramLinksNoDesktopLibraryAndAnswersCommands) {
    auto ldd = run_process({"/usr/bin/ldd", VELTRIN_SERVER_BINARY});
    ASSERT_EQ(ldd.exit_code, 0) << ldd.err;
    // Finding libc proves ldd printed a real library list, so the missing desktop names below mean
    // those libraries are not linked, not that the output was empty.
    ASSERT_NE(ldd.out.find("libc.so"), std::string::npos) << ldd.out;
    for (const char* lib : {"libgtk", "libgdk", "libwebkit", "libjavascriptcore", "appindicator",
                            "libnotify", "libsecret"})
        EXPECT_EQ(ldd.out.find(lib), std::string::npos) << lib << " is linked:\n" << ldd.out;

    auto v = run_process({VELTRIN_SERVER_BINARY, "--version"});
    EXPECT_EQ(v.exit_code, 0);
    EXPECT_EQ(v.out, "veltrin 0.2.0\n");
    TempDir dir;
    auto r = run_process({VELTRIN_SERVER_BINARY, "invoke", "get_shows"},
                         {{"VELTRIN_DATA_DIR", dir.str()}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // A fresh data folder has no shows, so the answer is an empty list.
    EXPECT_EQ(r.out, "[]\n");
}

TEST(Cli, FirstStartCreatesTheDatabaseButNoSettingsFile) {
    TempDir dir;
    auto r = invoke(dir, {"get_config"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto printed = config_from_text(r.out);
    ASSERT_TRUE(printed) << r.out;
    // The printed settings equal a default-constructed Config: a first start uses the defaults.
    EXPECT_EQ(*printed, Config{});
    // One line of JSON, for scripts.
    EXPECT_EQ(r.out.rfind("{\"prowlarrUrl\":\"http://127.0.0.1:9696\",\"prowlarrApiKey\"", 0), 0u)
        << r.out;
    // The only newline is the last character, so the whole answer is a single line.
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "veltrin.db"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "config.json"));
    auto db = Db::open(dir.path() / "veltrin.db");
    // Counts how many of these eight table names exist; 8 means the first start created all of
    // them.
    auto st = db->prepare(
        "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN "
        "('shows','episodes','activity','briefs','grab_ledger','brief_memory','proposals','chat_"
        "messages')");
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(st->col_int(0), 8);

    auto a = invoke(dir, {"get_activity"});
    EXPECT_EQ(a.exit_code, 0);
    EXPECT_EQ(a.out, "[]\n");
}

TEST(Cli, InvalidSettingsFailAndWriteNothing) {
    TempDir dir;
    // A negative schedulerMinutes is refused; the message names both the argument and the command.
    auto r = invoke(dir, {"set_config", R"({"config":{"schedulerMinutes":-1}})"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err.rfind("invalid args `config` for command `set_config`: ", 0), 0u) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "config.json"));
}

TEST(Cli, PasswordIsKeptOutOfTheSettingsFileAndReadBackByANewProcess) {
    TempDir dir;
    auto r = invoke(
        dir, {"set_config", R"({"config":{"qbitUsername":"admin","qbitPassword":"s3cret pw"}})"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto file = veltrin::test::read_text(dir.path() / "config.json");
    // The saved file holds an empty qbitPassword and no trace of the value, yet the next process
    // reads the password back, so it is kept somewhere other than config.json.
    EXPECT_NE(file.find("\"qbitPassword\": \"\""), std::string::npos);
    EXPECT_EQ(file.find("s3cret"), std::string::npos);
    auto again = invoke(dir, {"get_config"});
    ASSERT_EQ(again.exit_code, 0);
    EXPECT_NE(again.out.find("\"qbitPassword\":\"s3cret pw\""), std::string::npos);
}

TEST(Cli, UnusableDataFolderIsFatalWithAClearMessage) {
    TempDir dir;
    veltrin::test::write_text(dir.path() / "blocker", "a file, not a folder");
    // The data folder would lie below a regular file, so it cannot be created and opening the
    // database fails with an io error.
    auto r = run_process({VELTRIN_BINARY, "invoke", "get_config"},
                         {{"VELTRIN_DATA_DIR", (dir.path() / "blocker" / "data").string()}});
    EXPECT_NE(r.exit_code, 0);
    EXPECT_EQ(without_diagnostics(r.err).rfind("failed to open veltrin.db: io error: ", 0), 0u)
        << r.err;
}

// A start on a full disk says that the disk is full. The disk is a small tmpfs mounted over a
// temporary folder in a mount namespace of the test's own, filled before the start.
TEST(Cli, AFullDiskAtStartSaysSo) {
    // unshare gives the shell a user namespace with root mapped and its own mount namespace, so it
    // can mount tmpfs without real root; "sh -c" then runs the script passed next.
    const std::vector<std::string> in_namespace = {"/usr/bin/unshare", "--user", "--map-root-user",
                                                   "--mount",          "sh",     "-c"};
    auto with = [&](std::vector<std::string> rest) {
        auto argv = in_namespace;
        argv.insert(argv.end(), rest.begin(), rest.end());
        return argv;
    };
    {
        TempDir probe;
        // A probe mount of 64k: where this environment cannot mount tmpfs in a namespace, the test
        // is skipped rather than failed. "sh" becomes $0 and the folder $1.
        auto r = run_process(with({R"(mount -t tmpfs -o size=64k tmpfs "$1")", "sh", probe.str()}));
        if (r.exit_code != 0) GTEST_SKIP() << "no tmpfs in a mount namespace here: " << r.err;
    }
    // $1 mount point, $2 the program, $3 "existing" to start once before the disk fills.
    const std::string script = R"(
        mount -t tmpfs -o size=4m tmpfs "$1" || exit 90
        export VELTRIN_DATA_DIR="$1/data"
        if [ "$3" = existing ]; then "$2" invoke get_config >/dev/null 2>&1 || exit 91; fi
        head -c 8M /dev/zero >"$1/filler" 2>/dev/null
        exec "$2" invoke get_config)";
    // "new" starts on a disk that is already full with no data folder; "existing" creates the
    // database first and then fills the disk. Writing 8M into a 4m tmpfs fills it, and that
    // write's own error is silenced.
    for (const char* when : {"new", "existing"}) {
        SCOPED_TRACE(when);
        TempDir mnt;
        auto r = run_process(with({script, "sh", mnt.str(), VELTRIN_BINARY, when}));
        // The full-disk start exits with 2, while the failed commands above exit with 1.
        EXPECT_EQ(r.exit_code, 2) << r.err;
        EXPECT_EQ(without_diagnostics(r.err),
                  fmt::format("failed to open veltrin.db: database error: the disk is full (no "
                              "space left for {}/data/veltrin.db)\n",
                              mnt.str()))
            << r.err;
        // Only the "new" start writes a file before the database, and its diagnostics carry the
        // system's "no space left on device" text.
        if (std::string(when) == "new") {  // the first file written, before the database
            EXPECT_NE(r.err.find("the disk is full (no space left on device)"), std::string::npos)
                << r.err;
        }
    }
}

TEST(Cli, CorruptSettingsFileIsKeptAsideAndDefaultsAreUsed) {
    TempDir dir;
    veltrin::test::write_text(dir.path() / "config.json", "{ not json");
    // With its diagnostics, which invoke() leaves out.
    auto r =
        run_process({VELTRIN_BINARY, "invoke", "get_config"}, {{"VELTRIN_DATA_DIR", dir.str()}});
    ASSERT_EQ(r.exit_code, 0);
    auto printed = config_from_text(r.out);
    ASSERT_TRUE(printed) << r.out;
    EXPECT_EQ(*printed, Config{});
    // One diagnostic line says what happened (another may name where the secrets are kept).
    auto at = r.err.find("[veltrin] config.json could not be read ([json.exception.parse_error");
    ASSERT_NE(at, std::string::npos) << r.err;
    // The line runs from the start of the message up to the next newline.
    auto line = r.err.substr(at, r.err.find('\n', at) - at);
    EXPECT_TRUE(line.ends_with("); kept it as config.json.invalid and started from the defaults"))
        << line;
    // Searching again after that line shows the message is printed only once.
    EXPECT_EQ(r.err.find("config.json could not be read", at + line.size()), std::string::npos)
        << r.err;
    // The broken file was moved aside: config.json is gone and its exact bytes are in
    // config.json.invalid.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "config.json"));
    EXPECT_EQ(veltrin::test::read_text(dir.path() / "config.json.invalid"), "{ not json");

    // A later save writes a fresh config.json and leaves config.json.invalid untouched.
    ASSERT_EQ(invoke(dir, {"set_config", R"({"config":{"qbitCategory":"films"}})"}).exit_code, 0);
    auto saved = config_from_text(veltrin::test::read_text(dir.path() / "config.json"));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->qbitCategory, "films");
    EXPECT_EQ(veltrin::test::read_text(dir.path() / "config.json.invalid"), "{ not json");
}

// A process killed at any moment of a save leaves either the old or the new settings file,
// never a truncated one.
TEST(Cli, KillDuringSaveNeverLeavesABrokenSettingsFile) {
    TempDir dir;
    // A fixed seed makes the sequence of sleeps the same on every run.
    std::mt19937 rng(12345);
    std::string big(100000, 'x');  // a larger write is likelier to be caught mid-way
    std::string args = R"({"config":{"savePathTv":")" + big + R"("}})";
    // Every later save changes only savePathTv, so any file that parses must still say "first",
    // with savePathTv either empty (old file) or the full 100000 characters (new file).
    ASSERT_EQ(invoke(dir, {"set_config", R"({"config":{"qbitCategory":"first"}})"}).exit_code, 0);
    int killed_mid_way = 0;
    for (int i = 0; i < 25; ++i) {
        pid_t pid = fork();
        // In the child, stdout and stderr go to /dev/null and the binary replaces the process;
        // _exit(127) ends it without running the test program's exit handlers if exec fails.
        if (pid == 0) {
            setenv("VELTRIN_DATA_DIR", dir.str().c_str(), 1);
            int devnull = open("/dev/null", O_WRONLY);
            dup2(devnull, 1);
            dup2(devnull, 2);
            execl(VELTRIN_BINARY, VELTRIN_BINARY, "invoke", "set_config", args.c_str(), nullptr);
            _exit(127);
        }
        // Sleeps 1 to 60 ms before SIGKILL, so the kills fall at different moments of the save.
        usleep(std::uniform_int_distribution<int>(1000, 60000)(rng));
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        // WIFSIGNALED is true only when the process was still running when the kill arrived; the
        // count shows that at least one kill really hit a save in progress.
        if (WIFSIGNALED(status)) ++killed_mid_way;
        auto text = veltrin::test::read_text(dir.path() / "config.json");
        auto parsed = config_from_text(text);
        ASSERT_TRUE(parsed) << "after kill " << i << ": " << text.size()
                            << " bytes that do not parse";
        EXPECT_TRUE(parsed->qbitCategory == "first");
        EXPECT_TRUE(parsed->savePathTv.empty() || parsed->savePathTv == big);
    }
    EXPECT_GT(killed_mid_way, 0);  // the kills did land while processes ran
}
