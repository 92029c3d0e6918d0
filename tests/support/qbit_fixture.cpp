/*
 * Runs a real torrent client for the integration tests and builds inputs for it. shared()
 * constructs one instance. Its constructor writes a config into a temporary profile, forks the
 * client with its output sent to a log, and polls the web API for up to 30 s; the destructor stops
 * it. api() is the only path to the client and is used by torrent() and count_log_lines(); all
 * calls go through one static HTTP client. make_torrent() and qbit_password_hash() build .torrent
 * bytes and the stored password with OpenSSL.
 */
#include "support/qbit_fixture.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "core/net/http.h"

namespace veltrin::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The buffer holds 4 characters per started group of 3 bytes, plus room for the NUL that
// EVP_EncodeBlock writes, and is then trimmed to the returned length: 16 bytes give 24 characters.
std::string base64(const unsigned char* data, std::size_t n) {
    std::string out(4 * ((n + 2) / 3) + 1, '\0');
    int len =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
    out.resize(static_cast<std::size_t>(len));
    return out;
}

// Checks each PATH entry in order for an executable; an empty entry means the current folder. The
// result is empty when nothing matches.
std::string find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    std::size_t i = 0;
    while (i <= dirs.size()) {
        auto colon = dirs.find(':', i);
        auto dir = dirs.substr(i, colon == std::string::npos ? std::string::npos : colon - i);
        auto candidate = fs::path(dir.empty() ? "." : dir) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
        if (colon == std::string::npos) break;
        i = colon + 1;
    }
    return {};
}

// Bencoded string: "abc" becomes "3:abc".
std::string bstr(const std::string& s) {
    return std::to_string(s.size()) + ":" + s;
}

// One HTTP client per test program for the fixture's own calls (not the program's cookie store).
HttpClient& fixture_client() {
    static HttpClient client("veltrin-test-fixture", Millis{10'000});
    return client;
}

}  // namespace

std::string qbit_password_hash(const std::string& password) {
    unsigned char salt[16];
    unsigned char hash[64];
    // The salt is fresh on each call, so two hashes of one password differ; any OpenSSL failure
    // gives an empty string.
    if (RAND_bytes(salt, sizeof salt) != 1) return {};
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt, sizeof salt,
                          100000, EVP_sha512(), sizeof hash, hash) != 1)
        return {};
    return "@ByteArray(" + base64(salt, sizeof salt) + ":" + base64(hash, sizeof hash) + ")";
}

TestTorrent make_torrent(const std::string& name, const std::string& content) {
    constexpr std::size_t kPiece = 16384;
    std::string pieces;
    // Content is hashed in 16384-byte pieces, each adding its 20-byte SHA-1: 40000 bytes give
    // pieces at 0, 16384 and 32768, 60 bytes in all. The off == 0 clause gives empty content one
    // piece.
    for (std::size_t off = 0; off < content.size() || off == 0; off += kPiece) {
        unsigned char digest[SHA_DIGEST_LENGTH];
        auto chunk = content.substr(off, kPiece);
        SHA1(reinterpret_cast<const unsigned char*>(chunk.data()), chunk.size(), digest);
        pieces.append(reinterpret_cast<const char*>(digest), sizeof digest);
        if (content.empty()) break;
    }
    // Bencoded keys must be sorted, as these are. The info hash is the SHA-1 of exactly these
    // bytes, which the outer dictionary embeds unchanged.
    std::string info = "d6:lengthi" + std::to_string(content.size()) + "e4:name" + bstr(name) +
                       "12:piece lengthi" + std::to_string(kPiece) + "e6:pieces" + bstr(pieces) +
                       "e";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(info.data()), info.size(), digest);
    TestTorrent t;
    static const char* hex = "0123456789abcdef";
    for (unsigned char b : digest) {
        t.info_hash += hex[b >> 4];
        t.info_hash += hex[b & 15];
    }
    t.bytes = "d10:created by13:veltrin-tests4:info" + info + "e";
    return t;
}

QbitProcess* QbitProcess::shared(std::string* why) {
    // Built once, on the first call, which starts the client, and destroyed at program exit. A
    // failed start is not retried, so later calls return nullptr with the same reason.
    static std::unique_ptr<QbitProcess> instance = std::make_unique<QbitProcess>();
    if (!instance->running()) {
        if (why) *why = instance->error();
        return nullptr;
    }
    return instance.get();
}

QbitProcess::QbitProcess() {
    start();
}

QbitProcess::~QbitProcess() {
    stop();
}

void QbitProcess::start() {
    auto program = find_program("qbittorrent-nox");
    if (program.empty()) {
        error_ = "qbittorrent-nox is not installed (scripts/setup.sh installs it)";
        return;
    }
    port_ = free_port();
    int torrent_port = free_port();
    fs::create_directories(data_dir());
    auto hash = qbit_password_hash(password());
    // The high failure count and short ban keep tests that send a wrong password from locking the
    // fixture out.
    std::string conf =
        "[LegalNotice]\n"
        "Accepted=true\n\n"
        "[BitTorrent]\n"
        "Session\\DHTEnabled=false\n"
        "Session\\PeXEnabled=false\n"
        "Session\\LSDEnabled=false\n"
        "Session\\Port=" +
        std::to_string(torrent_port) +
        "\n"
        "Session\\Interface=lo\n"
        "Session\\InterfaceName=lo\n"
        "Session\\QueueingSystemEnabled=false\n"
        "Session\\DefaultSavePath=" +
        data_dir().string() +
        "\n\n"
        "[Network]\n"
        "PortForwardingEnabled=false\n\n"
        "[Preferences]\n"
        "WebUI\\Address=127.0.0.1\n"
        "WebUI\\Port=" +
        std::to_string(port_) +
        "\n"
        "WebUI\\Username=" +
        username() +
        "\n"
        "WebUI\\Password_PBKDF2=\"" +
        hash +
        "\"\n"
        "WebUI\\LocalHostAuth=true\n"
        "WebUI\\AuthSubnetWhitelistEnabled=false\n"
        "WebUI\\MaxAuthenticationFailCount=1000\n"
        "WebUI\\BanDuration=1\n"
        "WebUI\\UseUPnP=false\n";
    write_text(profile_.path() / "qBittorrent" / "config" / "qBittorrent.conf", conf);

    auto out_log = (profile_.path() / "stdout.log").string();
    pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the test program
        // PR_SET_PDEATHSIG misses a parent that died before the call, so a changed parent pid ends
        // the child at once.
        if (getppid() != parent) _exit(1);
        int fd = ::open(out_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
            close(fd);
        }
        // HOME and the XDG folders point into the profile so the client touches none of the user's
        // files.
        setenv("HOME", profile_.path().c_str(), 1);
        setenv("XDG_CONFIG_HOME", (profile_.path() / "xdg-config").c_str(), 1);
        setenv("XDG_DATA_HOME", (profile_.path() / "xdg-data").c_str(), 1);
        setenv("XDG_CACHE_HOME", (profile_.path() / "xdg-cache").c_str(), 1);
        std::string prof = "--profile=" + profile_.str();
        std::string webui = "--webui-port=" + std::to_string(port_);
        std::string tport = "--torrenting-port=" + std::to_string(torrent_port);
        execl(program.c_str(), program.c_str(), prof.c_str(), webui.c_str(), tport.c_str(),
              static_cast<char*>(nullptr));
        // Only reached when execl fails; _exit skips the atexit handlers and static destructors
        // inherited from the parent.
        _exit(127);
    }
    if (pid_ < 0) {
        error_ = "could not start qbittorrent-nox";
        return;
    }

    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // An early exit is reaped here; pid_ = -1 makes the later stop() do nothing.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            error_ = "qbittorrent-nox exited at start: " + read_text(out_log);
            return;
        }
        HttpRequest req;
        req.url = url() + "/api/v2/app/webapiVersion";
        req.timeout = Millis{1000};
        // Any HTTP status means the web UI is up. The version call then proves the login works,
        // since api() returns empty when it does not.
        if (auto res = fixture_client().send(req); res && res->status > 0) {
            if (api("GET", "/api/v2/app/version").empty()) {
                error_ = "qbittorrent-nox does not accept the test password";
                stop();
            }
            return;
        }
        std::this_thread::sleep_for(100ms);
    }
    error_ = "qbittorrent-nox did not answer within 30 s: " + read_text(out_log);
    stop();
}

void QbitProcess::stop() {
    if (pid_ <= 0) return;
    // SIGTERM is checked every 50 ms for 10 s, then SIGKILL and a blocking wait follow, so the
    // child is always reaped.
    kill(pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + 10s;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(50ms);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

std::string QbitProcess::api(const std::string& method, const std::string& path,
                             const std::string& form_or_query) {
    auto& client = fixture_client();
    auto send = [&](HttpRequest req) -> std::optional<HttpResponse> {
        req.headers.emplace_back("Referer", url());
        req.origin_cookies = true;  // the fixture's own login
        auto res = client.send(req);
        if (!res) return std::nullopt;
        return *res;
    };
    HttpRequest req;
    req.method = method;
    req.url = url() + path;
    if (!form_or_query.empty()) {
        // GET sends the arguments as a query string; other methods send them as a url-encoded
        // form.
        if (method == "GET") {
            req.url += "?" + form_or_query;
        } else {
            req.body = form_or_query;
            req.content_type = "application/x-www-form-urlencoded";
        }
    }
    auto res = send(req);
    // On 401 or 403 it logs in once and retries once; the login succeeds only when its body
    // contains "Ok". A failure and an empty successful body both end as an empty string.
    if (res && (res->status == 401 || res->status == 403)) {
        HttpRequest login;
        login.method = "POST";
        login.url = url() + "/api/v2/auth/login";
        login.form = {{"username", username()}, {"password", password()}};
        auto lr = send(login);
        if (!lr || lr->body.find("Ok") == std::string::npos) return {};
        res = send(req);
    }
    if (!res || !res->ok()) return {};
    return res->body;
}

std::optional<nlohmann::json> QbitProcess::torrent(const std::string& hash) {
    auto body = api("GET", "/api/v2/torrents/info", "hashes=" + hash);
    // Parsed without exceptions: an empty or broken body is not an array, so the result is
    // nullopt.
    auto j = nlohmann::json::parse(body, nullptr, false);
    if (!j.is_array() || j.empty()) return std::nullopt;
    return j[0];
}

int QbitProcess::count_log_lines(const std::string& needle) {
    // Asks for all four levels. An entry counts once however often the needle appears, and a
    // failed request gives 0.
    auto body = api("GET", "/api/v2/log/main", "normal=true&info=true&warning=true&critical=true");
    auto j = nlohmann::json::parse(body, nullptr, false);
    int n = 0;
    if (j.is_array())
        for (const auto& e : j)
            if (e.contains("message") && e["message"].is_string() &&
                e["message"].get<std::string>().find(needle) != std::string::npos)
                ++n;
    return n;
}

}  // namespace veltrin::test
