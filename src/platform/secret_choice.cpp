/*
 * Picks, per data folder, whether secrets live in the desktop keyring or the user-only file, and
 * remembers the pick in a one-word file. secret_store_for reads that word; without one it probes
 * the keyring, writes the word, and moves secrets found only in the other store into the chosen
 * one. A chosen keyring is wrapped in ChosenKeyring, which rewrites its errors to say where the
 * secrets are and repeats a recent failure without asking the keyring again. A remembered keyring
 * that this build lacks becomes NoKeyring, whose reads and saves fail.
 */
#include "platform/secret_choice.h"

#include <fmt/format.h>

#include <chrono>
#include <mutex>
#include <optional>

#include "core/base/files.h"
#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/runtime.h"
#include "core/base/text.h"
#include "core/kernel/config.h"
#include "core/kernel/data_folder.h"

namespace veltrin::platform {

namespace fs = std::filesystem;

namespace {

constexpr const char* kKeyring = "keyring";
constexpr const char* kFile = "file";

// The secrets read, moved and cleared together, in this order.
const std::vector<std::string> kNames = {kSecretProwlarrKey, kSecretQbitPassword, kSecretAgentKey};

// trim lets the "keyring\n" written below match. A missing file, an unreadable file or any other
// word gives nullopt, so the choice is made and written again.
std::optional<std::string> remembered(const fs::path& data_dir) {
    auto text = read_file(secret_choice_path(data_dir));
    if (!text) return std::nullopt;
    std::string word(trim(*text));
    if (word == kKeyring || word == kFile) return word;
    diag(fmt::format("{} names no secret store ({:?}); choosing again",
                     secret_choice_path(data_dir).string(), one_line(word)));
    return std::nullopt;
}

// The keyring this data folder keeps its secrets in. Its failures say where the secrets are and
// that nothing went anywhere else. After a failure, calls of the next few seconds fail at once
// with it: reading the three secrets of a start waits for one time limit, not three.
class ChosenKeyring : public SecretStore {
  public:
    // Within ten seconds of a failure every call returns that stored error without calling the
    // inner store: a failure at t=0 makes a call at t=4 fail at once, while a call at t=11 reaches
    // the keyring again. A later success does not clear the error; only the elapsed time makes it
    // stale.
    static constexpr std::chrono::seconds kQuietAfterFailure{10};

    explicit ChosenKeyring(std::shared_ptr<SecretStore> inner) : inner_(std::move(inner)) {}

    Result<std::string> get(const std::string& name) override {
        // The second argument fills the "nothing was …" part of the message, so reads say "read"
        // and writes say "saved".
        if (auto e = recent_failure()) return fail(unreachable(*e, "read"));
        auto r = inner_->get(name);
        // noted records the raw inner error and its time before it is wrapped, so repeated
        // failures wrap the raw error and not an already wrapped one.
        if (!r) return fail(unreachable(noted(r.error()), "read"));
        return r;
    }
    Status set(const std::string& name, const std::string& value) override {
        if (auto e = recent_failure()) return fail(unreachable(*e, "saved"));
        auto r = inner_->set(name, value);
        if (!r) return fail(unreachable(noted(r.error()), "saved"));
        return r;
    }
    Status stage(const SecretSet& next, std::uint64_t keep) override {
        if (auto e = recent_failure()) return fail(unreachable(*e, "saved"));
        auto r = inner_->stage(next, keep);
        if (!r) return fail(unreachable(noted(r.error()), "saved"));
        return r;
    }
    Result<std::optional<SecretSet>> read_set(std::optional<std::uint64_t> generation,
                                              const std::vector<std::string>& names) override {
        if (auto e = recent_failure()) return fail(unreachable(*e, "read"));
        auto r = inner_->read_set(generation, names);
        if (!r) return fail(unreachable(noted(r.error()), "read"));
        return r;
    }
    Status settle(std::uint64_t generation) override {
        if (auto e = recent_failure()) return fail(unreachable(*e, "saved"));
        auto r = inner_->settle(generation);
        if (!r) return fail(unreachable(noted(r.error()), "saved"));
        return r;
    }
    std::string where() const override { return inner_->where(); }

  private:
    // last_error_ and failed_at_ are read and written by every call, so both go through mu_.
    std::optional<AppError> recent_failure() {
        std::lock_guard lk(mu_);
        if (last_error_ && SteadyClock::now() - failed_at_ < kQuietAfterFailure) return last_error_;
        return std::nullopt;
    }
    const AppError& noted(const AppError& e) {
        std::lock_guard lk(mu_);
        last_error_ = e;
        failed_at_ = SteadyClock::now();
        return e;
    }

    std::mutex mu_;
    std::optional<AppError> last_error_;
    SteadyClock::time_point failed_at_{};

    // Names the store's own where(), the inner error on one line, and states that nothing goes to
    // the file instead.
    AppError unreachable(const AppError& e, const char* what) const {
        return AppError::other(fmt::format(
            "{} keeps this data folder's secrets and cannot be reached ({}); nothing was {} — "
            "unlock the keyring or start its service and try again (the secrets never go to a "
            "file instead)",
            inner_->where(), one_line(e.message()), what));
    }
    std::shared_ptr<SecretStore> inner_;
};

// The one store where none is given: saves fail and say why.
class NoKeyring : public SecretStore {
  public:
    Result<std::string> get(const std::string&) override { return fail(error()); }
    Status set(const std::string&, const std::string&) override { return fail(error()); }
    std::string where() const override { return "the desktop keyring"; }

  private:
    static AppError error() {
        return AppError::other(
            "this data folder keeps its secrets in the desktop keyring, which this build of "
            "Veltrin cannot reach; nothing was read or saved");
    }
};

// The generation field of the config file; 0 when the file is missing or unparsable, is not an
// object, or the field is not an unsigned number.
std::uint64_t config_generation(const fs::path& data_dir) {
    auto text = read_file(config_path(data_dir));
    if (!text) return 0;
    auto doc = parse_json<Json>(*text);
    if (!doc || !doc->is_object()) return 0;
    auto it = doc->find("generation");
    return it != doc->end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
}

// A name with an empty value counts as not held.
bool holds_any(const SecretSet& s) {
    for (const auto& [name, value] : s.values)
        if (!value.empty()) return true;
    return false;
}

// The values in a store, or nullopt when it cannot be read.
std::optional<SecretSet> values_in(SecretStore& store) {
    auto set = store.read_set(std::nullopt, kNames);
    if (!set) return std::nullopt;
    return set->value_or(SecretSet{});
}

// Moves what only `from` holds to `to`, once, when the choice is made.
void move_secrets(const fs::path& data_dir, SecretStore& from, SecretStore& to) {
    // Moves only when from holds a non-empty value, to can be read and to holds none; in every
    // other case both stores are left as they are.
    auto there = values_in(from);
    if (!there || !holds_any(*there)) return;
    auto here = values_in(to);
    if (!here) return;
    if (holds_any(*here)) {
        diag(fmt::format("{} also holds secrets; they are left there and not used", from.where()));
        return;
    }
    SecretSet next;
    // Staged and settled with the config's generation as both the set's generation and the one to
    // keep.
    std::uint64_t generation = config_generation(data_dir);
    next.generation = generation;
    // operator[] on there gives "" for a name it lacks, so all three names are written, empty ones
    // included.
    for (const auto& name : kNames) next.values[name] = there->values[name];
    auto staged = to.stage(next, generation);
    if (staged) staged = to.settle(generation);
    if (!staged) {
        diag(fmt::format("the secrets in {} could not be moved to {}: {}", from.where(), to.where(),
                         one_line(staged.error().message())));
        return;
    }
    // Clearing from stages the same names with empty values; a failure is only logged, since the
    // secrets already sit in to.
    SecretSet none;
    none.generation = generation;
    for (const auto& name : kNames) none.values[name] = "";
    auto cleared = from.stage(none, generation);
    if (cleared) cleared = from.settle(generation);
    if (!cleared)
        diag(fmt::format("the moved secrets could not be removed from {}: {}", from.where(),
                         one_line(cleared.error().message())));
    // Logged even when clearing failed, after that failure's own line.
    diag(fmt::format("moved the secrets from {} to {}, where this data folder keeps them",
                     from.where(), to.where()));
}

}  // namespace

fs::path secret_choice_path(const fs::path& data_dir) {
    return data_dir / kSecretChoiceFile;
}

std::shared_ptr<SecretStore> secret_store_for(const fs::path& data_dir,
                                              std::shared_ptr<SecretStore> keyring,
                                              std::shared_ptr<SecretStore> file) {
    // Without a given file store, one on the data folder's secrets file is used.
    if (!file) file = std::make_shared<FileSecretStore>(data_dir / kSecretsFile);
    auto choice = remembered(data_dir);
    // A remembered file choice never probes the keyring.
    if (choice == kFile) return file;
    if (choice == kKeyring) {
        if (!keyring) {
            diag(
                "this data folder keeps its secrets in the desktop keyring, which this build "
                "cannot reach; the secrets start empty and saving the settings fails");
            return std::make_shared<NoKeyring>();
        }
        return std::make_shared<ChosenKeyring>(std::move(keyring));
    }

    // The first start on this data folder (or one from before the choice was kept).
    std::shared_ptr<SecretStore> chosen = file;
    std::string word = kFile;
    if (keyring) {
        // Reading one secret is the probe; any success picks the keyring, and an error picks the
        // file.
        if (auto probe = keyring->get(kSecretProwlarrKey); probe) {
            chosen = keyring;
            word = kKeyring;
        } else {
            diag(
                fmt::format("the desktop keyring did not answer ({}); this data folder keeps "
                            "its secrets in {} (readable by you only) from now on",
                            one_line(probe.error().message()), file->where()));
        }
    } else {
        diag(
            fmt::format("no desktop keyring in this build; secrets are kept in {} (readable by "
                        "you only)",
                        file->where()));
    }
    // On a new data folder this is the first file written: the folder is made private first.
    auto folder = create_user_only_dir(data_dir);
    auto s = folder ? write_file_atomic(secret_choice_path(data_dir), word + "\n", true)
                    : Status(fail(folder.error()));
    if (!s)
        diag(fmt::format("could not remember where the secrets are kept: {}",
                         one_line(s.error().message())));
    // The source is whichever store was not chosen; without a keyring only the file exists, so
    // nothing moves.
    if (keyring) move_secrets(data_dir, chosen == file ? *keyring : *file, *chosen);
    // A keyring picked by the probe gets the same wrapper as a remembered one.
    if (chosen == keyring) return std::make_shared<ChosenKeyring>(std::move(keyring));
    return chosen;
}

}  // namespace veltrin::platform
