#pragma once
// A private session bus for the desktop's tests, and names owned on it by stand-in services.
#include <gio/gio.h>

#include "integration/shell_support.h"

namespace veltrin::test {

// A private D-Bus session bus in `dir` that starts no services of its own (no keyring, no
// notification daemon): what the program sees is only what the test puts there.
class PrivateBus {
  public:
    explicit PrivateBus(const std::filesystem::path& dir) {
        if (access("/usr/bin/dbus-daemon", X_OK) != 0) return;
        auto socket = dir / "bus";
        write_text(dir / "bus.conf",
                   "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
                   "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                   "<busconfig><type>session</type><listen>unix:path=" +
                       socket.string() +
                       "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                       "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                       "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
        child_.emplace(std::vector<std::string>{"/usr/bin/dbus-daemon", "--nofork",
                                                "--config-file=" + (dir / "bus.conf").string()},
                       std::map<std::string, std::string>{}, dir / "bus.out", dir / "bus.err");
        if (wait_until([&] { return std::filesystem::exists(socket); }, std::chrono::seconds(10)))
            address_ = "unix:path=" + socket.string();
    }
    // The bus address, or empty when no bus could be started.
    const std::string& address() const { return address_; }

  private:
    std::optional<Child> child_;
    std::string address_;
};

// Owns a well-known name on a bus for as long as it lives, as a service would.
class BusName {
  public:
    BusName(const std::string& address, const std::string& name) {
        GError* err = nullptr;
        conn_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &err);
        g_clear_error(&err);
        if (!conn_) return;
        GVariant* reply = g_dbus_connection_call_sync(
            conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", name.c_str(), 4u /* do not queue */),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
        g_clear_error(&err);
        if (reply) {
            guint32 code = 0;
            g_variant_get(reply, "(u)", &code);
            owned_ = code == 1;  // primary owner
            g_variant_unref(reply);
        }
    }
    ~BusName() {
        if (conn_) {
            g_dbus_connection_close_sync(conn_, nullptr, nullptr);
            g_object_unref(conn_);
        }
    }
    BusName(const BusName&) = delete;
    BusName& operator=(const BusName&) = delete;
    bool owned() const { return owned_; }

  private:
    GDBusConnection* conn_ = nullptr;
    bool owned_ = false;
};

}  // namespace veltrin::test
