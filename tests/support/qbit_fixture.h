#pragma once
// A real qbittorrent-nox for the integration tests: a fresh profile in a temporary folder, a free
// loopback port, the legal notice accepted, a known password (local clients are not exempted),
// DHT, PeX, local discovery and port forwarding off, listening on loopback only. Stopped and
// removed at the end of the test program; it also dies with the test process.
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/kernel/app.h"
#include "support/app_fixture.h"
#include "support/testutil.h"

namespace veltrin::test {

class QbitProcess {
  public:
    // The instance shared by the tests of one program, started on first use. nullptr (with the
    // reason in *why) when qbittorrent-nox is missing or did not come up.
    static QbitProcess* shared(std::string* why = nullptr);

    QbitProcess();
    ~QbitProcess();
    QbitProcess(const QbitProcess&) = delete;
    QbitProcess& operator=(const QbitProcess&) = delete;

    bool running() const { return pid_ > 0 && error_.empty(); }
    const std::string& error() const { return error_; }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::string username() const { return "admin"; }
    std::string password() const { return "veltrin-test-pass"; }
    // A folder inside the profile for save paths and content files.
    std::filesystem::path data_dir() const { return profile_.path() / "data-files"; }

    // Logs in with its own HTTP connection and sends one request; the body (empty on failure).
    std::string api(const std::string& method, const std::string& path,
                    const std::string& form_or_query = {});
    // The torrent with this hash as qBittorrent describes it (torrents/info), or nullopt.
    std::optional<nlohmann::json> torrent(const std::string& hash);
    // Lines of qBittorrent's own log (through the API) that contain `needle`.
    int count_log_lines(const std::string& needle);

  private:
    void start();
    void stop();
    TempDir profile_;
    int port_ = 0;
    pid_t pid_ = -1;
    std::string error_;
};

// "@ByteArray(salt:hash)" as qBittorrent stores WebUI\Password_PBKDF2 (PBKDF2-HMAC-SHA512,
// 100000 iterations, 16-byte random salt, base64).
std::string qbit_password_hash(const std::string& password);

// A minimal single-file torrent (bencoded) over the given content, without trackers.
struct TestTorrent {
    std::string bytes;      // the .torrent file
    std::string info_hash;  // 40 lower-case hex digits (v1)
};
TestTorrent make_torrent(const std::string& name, const std::string& content);

}  // namespace veltrin::test
