// The argument check of every command: the input is a command name, a newline, then the argument
// text. Checked arguments are read back through the accessors of their declared types, which
// must never meet a wrong type.
#include <string>

#include "core/agent/module.h"
#include "core/downloads/module.h"
#include "core/kernel/commands.h"
#include "core/kernel/module.h"
#include "core/search/module.h"
#include "core/tv/module.h"
#include "fuzz.h"

namespace {

// Built once on first use, with all five modules registered, and reused by every input.
const veltrin::CommandTable& table() {
    static const veltrin::CommandTable t = [] {
        veltrin::CommandTable t;
        veltrin::register_commands(
            t, {veltrin::kernel_module(), veltrin::search_module(), veltrin::downloads_module(),
                veltrin::tv_module(), veltrin::agent_module()});
        return t;
    }();
    return t;
}

// The description of every command is computed once; each entry carries a name and an args list
// with name, type and optional.
const veltrin::OJson& described() {
    static const veltrin::OJson d = table().describe();
    return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace veltrin;
    auto input = fuzz::text(data, size);
    // Input without a newline is ignored; the name is everything before the first newline and the
    // argument text everything after it.
    auto nl = input.find('\n');
    if (nl == std::string_view::npos) return 0;
    std::string name(input.substr(0, nl));
    auto args = table().check(name, input.substr(nl + 1));
    // Rejected argument text is not a finding; only accepted arguments are read back.
    if (!args) return 0;
    for (const auto& command : described()) {
        if (command["name"] != name) continue;
        for (const auto& spec : command["args"]) {
            const std::string key = spec["name"];
            const std::string type = spec["type"];
            // A missing argument must be one the description marks optional, or fuzz::must aborts.
            if (!args->has(key)) {
                fuzz::must(spec["optional"] == true, "a required argument is present");
                continue;
            }
            // The declared type picks the accessor, and any type not listed here is read through
            // raw.
            if (type == "string")
                (void)args->str(key);
            else if (type == "integer")
                (void)args->i64(key);
            else if (type == "number")
                (void)args->num(key);
            else if (type == "boolean")
                (void)args->boolean(key);
            else if (type == "integer[]")
                (void)args->ints(key);
            else
                (void)args->raw(key);
        }
    }
    return 0;
}
