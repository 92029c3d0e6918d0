#pragma once
// What the core asks of the platform it runs on, as small interfaces. The Linux desktop and the
// headless server implement them; the core never includes a toolkit header.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.h"

namespace veltrin {

class Notifier {
  public:
    virtual ~Notifier() = default;
    // Shows one desktop notification; failures are ignored.
    virtual void notify(const std::string& title, const std::string& body) = 0;
};

// Pushes named events with a JSON payload to the page. Callable from any thread.
class EventSink {
  public:
    virtual ~EventSink() = default;
    virtual void emit(const std::string& name, const std::string& payload_json) = 0;
    // An event that carries a whole state (the results of a search so far): a reader that has
    // not yet taken the previous one of the same name and key gets only this one.
    virtual void emit_latest(const std::string& name, const std::string& key,
                             const std::string& payload_json) {
        (void)key;
        emit(name, payload_json);
    }
};

class Autostart {
  public:
    virtual ~Autostart() = default;
    virtual Result<bool> enabled() = 0;
    virtual Status set(bool enabled) = 0;
};

class LinkOpener {
  public:
    virtual ~LinkOpener() = default;
    virtual Status open_url(const std::string& url) = 0;  // http(s) only, in the system browser
    virtual Status reveal(const std::filesystem::path& file) = 0;  // shows the file in its folder
    virtual Status open_folder(const std::filesystem::path& dir) = 0;
};

// The secrets of one settings save, stamped with that save's generation (0: a store written
// before saves had generations). A name that is missing is an empty value.
struct SecretSet {
    std::uint64_t generation = 0;
    std::map<std::string, std::string> values;
};

// Where secrets live: the desktop keyring, or a file readable by the user only.
class SecretStore {
  public:
    virtual ~SecretStore() = default;
    // The stored value; an empty string when there is none.
    virtual Result<std::string> get(const std::string& name) = 0;
    virtual Status set(const std::string& name, const std::string& value) = 0;
    // A short description for diagnostics ("the desktop keyring", "/path/secrets.json").
    virtual std::string where() const = 0;

    // A settings save in three steps: `stage` stores the new set next to the set of generation
    // `keep` (the one the settings file names until it is replaced), the caller replaces the
    // settings file, then `settle` drops every other set. A store that can stage both in one
    // write (the file) never pairs the settings of one save with the secrets of another, whatever
    // step a crash interrupts. These defaults write item by item and keep one set only.
    virtual Status stage(const SecretSet& next, std::uint64_t keep);
    // The set of that generation (without one, the newest); nullopt when the store holds none of
    // that generation.
    virtual Result<std::optional<SecretSet>> read_set(std::optional<std::uint64_t> generation,
                                                      const std::vector<std::string>& names);
    virtual Status settle(std::uint64_t generation);
};

// Secrets in a JSON file (mode 0600) in the data folder, replaced atomically. The file holds the
// newest set at the top, names to values with its "generation", and while a save is between its
// steps the set the settings file still names under "previous". A file that exists but cannot be
// read is never replaced: every write fails with an error that says so.
class FileSecretStore : public SecretStore {
  public:
    explicit FileSecretStore(std::filesystem::path file) : file_(std::move(file)) {}
    Result<std::string> get(const std::string& name) override;
    Status set(const std::string& name, const std::string& value) override;
    std::string where() const override { return file_.string(); }
    Status stage(const SecretSet& next, std::uint64_t keep) override;
    Result<std::optional<SecretSet>> read_set(std::optional<std::uint64_t> generation,
                                              const std::vector<std::string>& names) override;
    Status settle(std::uint64_t generation) override;

  protected:
    // The file's bytes to its JSON text and back: the same here; a platform may keep the bytes
    // encrypted. Bytes that cannot be decoded make a file that cannot be read.
    virtual Result<std::string> decode(std::string bytes) const { return bytes; }
    virtual Result<std::string> encode(std::string text) const { return text; }
    const std::filesystem::path& file() const { return file_; }

  private:
    // The file's text ("{}" when there is no file).
    Result<std::string> load() const;
    Status save(const std::string& text) const;

    std::filesystem::path file_;
};

// The platform facilities; any of them may be absent (then a quiet default is used).
struct Services {
    std::shared_ptr<SecretStore> secrets;
    std::shared_ptr<Notifier> notifier;
    std::shared_ptr<EventSink> events;
    std::shared_ptr<Autostart> autostart;
    std::shared_ptr<LinkOpener> links;
};

}  // namespace veltrin
