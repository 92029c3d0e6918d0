#pragma once
// The command table: named commands with typed camelCase arguments, run on the task pool.
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "core/kernel/app.h"

namespace veltrin {

enum class ArgType { String, Integer, Number, Boolean, IntegerList, Object };

struct ArgSpec {
    std::string name;
    ArgType type;
    bool optional = false;  // may be missing or null
};

// The arguments of one call, already checked against the command's ArgSpecs: the accessors
// cannot meet a wrong type.
class Args {
  public:
    Args(std::string command, Json obj) : command_(std::move(command)), obj_(std::move(obj)) {}

    std::string str(const std::string& key) const;
    std::int64_t i64(const std::string& key) const;
    double num(const std::string& key) const;
    bool boolean(const std::string& key) const;
    std::vector<std::int64_t> ints(const std::string& key) const;
    const Json& raw(const std::string& key) const;  // null when missing
    bool has(const std::string& key) const;         // present and not null
    std::optional<std::string> opt_str(const std::string& key) const;
    std::optional<std::int64_t> opt_i64(const std::string& key) const;

    // "invalid args `{key}` for command `{command}`: {message}"
    AppError invalid(const std::string& key, const std::string& message) const;
    const std::string& command() const { return command_; }

  private:
    std::string command_;
    Json obj_;
};

using Handler = std::function<Result<OJson>(const Args&, AppState&)>;
// For commands with large answers: the handler writes the compact JSON text itself.
using TextHandler = std::function<Result<std::string>(const Args&, AppState&)>;

struct Command {
    std::string name;
    std::vector<ArgSpec> args;
    Handler handler;
};

class CommandTable {
  public:
    void add(Command c);
    // A command whose handler answers with ready-made JSON text (see TextHandler).
    void add_text(std::string name, std::vector<ArgSpec> args, TextHandler handler);
    bool has(const std::string& name) const { return commands_.count(name) > 0; }

    // Checks the arguments and runs the handler on the calling thread. args_json is the JSON text
    // of the argument object ("" or "null" for none). The error is the text the page shows.
    Result<OJson> invoke(AppState& app, const std::string& name, std::string_view args_json) const;
    Result<OJson> invoke_json(AppState& app, const std::string& name, const Json& args) const;
    // The same call answered as compact JSON text, what the transports send on.
    Result<std::string> invoke_text(AppState& app, const std::string& name,
                                    std::string_view args_json) const;

    // Checks a call's arguments exactly as invoke does, without running the command.
    Result<Args> check(const std::string& name, std::string_view args_json) const;

    // Runs invoke_text on the task pool and hands the outcome to done (on a pool thread).
    void invoke_async(AppState& app, std::string name, std::string args_json,
                      std::function<void(Result<std::string>)> done) const;

    // Every command with its arguments, for the front end's bridge check:
    // [{"name": "...", "args": [{"name": "...", "type": "string", "optional": false}]}]
    OJson describe() const;

  private:
    struct Entry {
        Command command;
        TextHandler text;  // set for commands added with add_text
    };
    // The command and its checked arguments.
    Result<std::pair<const Entry*, Json>> checked(const std::string& name, const Json& args) const;
    Result<std::pair<const Entry*, Json>> checked_text(const std::string& name,
                                                       std::string_view args_json) const;

    std::map<std::string, Entry> commands_;
};

}  // namespace veltrin
