/*
 * Command table. A call's JSON argument text is parsed strictly and checked against the command's
 * ArgSpecs, then wrapped in Args and passed to the handler under an exception guard. checked_text
 * turns text into an object; checked finds the command and validates each declared argument. The
 * invoke variants differ only in whether input arrives as text or a document, and in whether the
 * answer is a document or compact text. Commands added with add_text keep their text handler, so
 * invoke_text skips a parse and re-serialise round trip.
 */
#include "core/kernel/commands.h"

#include <fmt/format.h>

#include "core/base/text.h"

namespace veltrin {

namespace {

// Type names listed by describe; expected_text gives the wording used in argument errors.
const char* type_name(ArgType t) {
    switch (t) {
        case ArgType::String:
            return "string";
        case ArgType::Integer:
            return "integer";
        case ArgType::Number:
            return "number";
        case ArgType::Boolean:
            return "boolean";
        case ArgType::IntegerList:
            return "integer[]";
        case ArgType::Object:
            return "object";
    }
    return "?";
}

const char* expected_text(ArgType t) {
    switch (t) {
        case ArgType::String:
            return "a string";
        case ArgType::Integer:
            return "i64";
        case ArgType::Number:
            return "f64";
        case ArgType::Boolean:
            return "a boolean";
        case ArgType::IntegerList:
            return "a sequence of i64";
        case ArgType::Object:
            return "a map";
    }
    return "?";
}

// Signed integers pass, and unsigned ones pass only up to INT64_MAX; 9223372036854775808 (2^63) is
// refused.
bool is_i64(const Json& v) {
    if (v.is_number_integer() && !v.is_number_unsigned()) return true;
    return v.is_number_unsigned() &&
           v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX);
}

// Empty when the value fits; otherwise the value that does not.
std::optional<Json> mismatch(const Json& v, ArgType t) {
    switch (t) {
        case ArgType::String:
            return v.is_string() ? std::nullopt : std::optional(v);
        case ArgType::Integer:
            return is_i64(v) ? std::nullopt : std::optional(v);
        case ArgType::Number:
            // Number accepts integers as well as floating values.
            return v.is_number() ? std::nullopt : std::optional(v);
        case ArgType::Boolean:
            return v.is_boolean() ? std::nullopt : std::optional(v);
        case ArgType::Object:
            return v.is_object() ? std::nullopt : std::optional(v);
        // For a list, the first element that is not an i64 is returned, so [1, "x"] reports "x"
        // rather than the whole array.
        case ArgType::IntegerList:
            if (!v.is_array()) return v;
            for (const auto& e : v)
                if (!is_i64(e)) return e;
            return std::nullopt;
    }
    // Values outside the enumeration are treated as fitting.
    return std::nullopt;
}

}  // namespace

// Each accessor returns an empty, zero or false value when the key is absent or of another type,
// instead of failing.
std::string Args::str(const std::string& key) const {
    auto it = obj_.find(key);
    return it != obj_.end() && it->is_string() ? it->get<std::string>() : std::string();
}
std::int64_t Args::i64(const std::string& key) const {
    auto it = obj_.find(key);
    return it != obj_.end() && it->is_number() ? it->get<std::int64_t>() : 0;
}
double Args::num(const std::string& key) const {
    auto it = obj_.find(key);
    return it != obj_.end() && it->is_number() ? it->get<double>() : 0.0;
}
bool Args::boolean(const std::string& key) const {
    auto it = obj_.find(key);
    return it != obj_.end() && it->is_boolean() && it->get<bool>();
}
std::vector<std::int64_t> Args::ints(const std::string& key) const {
    std::vector<std::int64_t> out;
    auto it = obj_.find(key);
    if (it != obj_.end() && it->is_array())
        for (const auto& e : *it) out.push_back(e.get<std::int64_t>());
    return out;
}
const Json& Args::raw(const std::string& key) const {
    // A static null is returned by reference, so the caller's reference stays valid after this
    // call.
    static const Json null_value;
    auto it = obj_.find(key);
    return it != obj_.end() ? *it : null_value;
}
bool Args::has(const std::string& key) const {
    auto it = obj_.find(key);
    // An explicit null counts as absent, matching how checked treats optional arguments.
    return it != obj_.end() && !it->is_null();
}
std::optional<std::string> Args::opt_str(const std::string& key) const {
    if (!has(key)) return std::nullopt;
    return str(key);
}
std::optional<std::int64_t> Args::opt_i64(const std::string& key) const {
    if (!has(key)) return std::nullopt;
    return i64(key);
}
AppError Args::invalid(const std::string& key, const std::string& message) const {
    return AppError::other(
        fmt::format("invalid args `{}` for command `{}`: {}", key, command_, message));
}

void CommandTable::add(Command c) {
    auto name = c.name;
    // The name is copied first because the right side of the assignment, which moves c, is
    // evaluated before the map lookup.
    commands_[name] = Entry{std::move(c), nullptr};
}

void CommandTable::add_text(std::string name, std::vector<ArgSpec> args, TextHandler handler) {
    // invoke() reads the text back into a document; the transports use the text as it is.
    Handler as_document = [handler](const Args& a, AppState& app) -> Result<OJson> {
        auto text = TRY(handler(a, app));
        return OJson::parse(text);
    };
    commands_[name] =
        Entry{Command{name, std::move(args), std::move(as_document)}, std::move(handler)};
}

Result<std::pair<const CommandTable::Entry*, Json>> CommandTable::checked(
    const std::string& name, const Json& args_in) const {
    auto it = commands_.find(name);
    if (it == commands_.end())
        return fail(AppError::other(fmt::format("unknown command `{}`", name)));
    const Command& cmd = it->second.command;
    // Missing or null arguments are treated as an empty object, so a command with only optional
    // arguments can be called with none.
    Json args = args_in.is_null() ? Json::object() : args_in;
    if (!args.is_object())
        return fail(AppError::other(
            fmt::format("invalid args for command `{}`: invalid type: {}, expected a map", name,
                        describe_json(args))));
    for (const auto& spec : cmd.args) {
        auto a = args.find(spec.name);
        // A null value counts as absent: optional arguments are skipped, and a required one fails
        // with the missing-key text.
        bool absent = a == args.end() || a->is_null();
        if (absent) {
            if (spec.optional) continue;
            return fail(AppError::other(
                fmt::format("command {} missing required key {}", name, spec.name)));
        }
        // Keys not declared in the spec are passed through unchecked.
        if (auto bad = mismatch(*a, spec.type))
            return fail(AppError::other(
                fmt::format("invalid args `{}` for command `{}`: invalid type: {}, expected {}",
                            spec.name, name, describe_json(*bad), expected_text(spec.type))));
    }
    // The Entry pointer stays valid because std::map nodes do not move on insertion and this class
    // never erases them.
    return std::pair<const Entry*, Json>{&it->second, std::move(args)};
}

Result<std::pair<const CommandTable::Entry*, Json>> CommandTable::checked_text(
    const std::string& name, std::string_view args_json) const {
    Json args = Json::object();
    std::string_view trimmed = trim(args_json);
    // After trimming, "" and "null" both yield {}; for example " null " becomes an empty argument
    // object.
    if (!trimmed.empty() && trimmed != "null") {
        auto parsed = parse_json_strict(trimmed);
        if (!parsed)
            return fail(AppError::other(
                fmt::format("invalid args for command `{}`: {}", name, parsed.error().text)));
        args = std::move(*parsed);
    }
    return checked(name, args);
}

Result<Args> CommandTable::check(const std::string& name, std::string_view args_json) const {
    auto call = TRY(checked_text(name, args_json));
    return Args(name, std::move(call.second));
}

namespace {

// A handler must not throw; if one does, the call fails instead of the program.
template <typename F>
auto guarded(const std::string& name, F&& run) -> decltype(run()) {
    try {
        // A thrown std::exception becomes an error such as "internal error in listShows: boom", so
        // the caller gets a failed Result instead of the program ending.
        return run();
    } catch (const std::exception& e) {
        return fail(AppError::other(fmt::format("internal error in {}: {}", name, e.what())));
    }
}

}  // namespace

Result<OJson> CommandTable::invoke(AppState& app, const std::string& name,
                                   std::string_view args_json) const {
    auto call = TRY(checked_text(name, args_json));
    return guarded(
        name, [&] { return call.first->command.handler(Args(name, std::move(call.second)), app); });
}

Result<OJson> CommandTable::invoke_json(AppState& app, const std::string& name,
                                        const Json& args_in) const {
    auto call = TRY(checked(name, args_in));
    return guarded(
        name, [&] { return call.first->command.handler(Args(name, std::move(call.second)), app); });
}

Result<std::string> CommandTable::invoke_text(AppState& app, const std::string& name,
                                              std::string_view args_json) const {
    auto call = TRY(checked_text(name, args_json));
    const Entry* entry = call.first;
    return guarded(name, [&]() -> Result<std::string> {
        // A text handler answers directly; otherwise the handler's document is compacted.
        if (entry->text) return entry->text(Args(name, std::move(call.second)), app);
        auto doc = TRY(entry->command.handler(Args(name, std::move(call.second)), app));
        return compact(doc);
    });
}

void CommandTable::invoke_async(AppState& app, std::string name, std::string args_json,
                                std::function<void(Result<std::string>)> done) const {
    // this and app are captured by reference, so both must outlive the task. If the pool refuses
    // the task, done is never called.
    app.pool.post(
        [this, &app, name = std::move(name), args_json = std::move(args_json),
         done = std::move(done)] { done(invoke_text(app, name, std::string_view(args_json))); });
}

OJson CommandTable::describe() const {
    OJson out = OJson::array();
    // std::map iteration lists the commands sorted by name.
    for (const auto& [name, entry] : commands_) {
        const Command& cmd = entry.command;
        OJson args = OJson::array();
        for (const auto& a : cmd.args)
            args.push_back(
                {{"name", a.name}, {"type", type_name(a.type)}, {"optional", a.optional}});
        out.push_back({{"name", name}, {"args", args}});
    }
    return out;
}

}  // namespace veltrin
