#pragma once
// Helpers for agent tests: reading the tool answers a model was sent, and a short run's timing.
#include <optional>
#include <string>

#include "core/base/json.h"
#include "core/base/runtime.h"
#include "fakes/fake_model.h"
#include "support/testutil.h"

namespace veltrin::test {

// The JSON answer inside the last tool message of a chat request (between the untrusted-data
// markers), or null.
inline Json last_tool_answer(const Json& request) {
    if (!request.contains("messages")) return nullptr;
    const auto& msgs = request["messages"];
    for (auto it = msgs.rbegin(); it != msgs.rend(); ++it) {
        if (it->value("role", "") != "tool") continue;
        std::string c = (*it)["content"].get<std::string>();
        auto start = c.find('\n'), end = c.rfind('\n');
        if (start == std::string::npos || end <= start) return nullptr;
        return Json::parse(c.substr(start + 1, end - start - 1), nullptr, false);
    }
    return nullptr;
}

// The result id of the first search result whose title contains `part`, from the last tool
// answer of the request.
inline std::optional<std::string> result_id(const Json& request, const std::string& part) {
    Json answer = last_tool_answer(request);
    if (!answer.is_object() || !answer.contains("results")) return std::nullopt;
    for (const auto& r : answer["results"])
        if (r["title"].get<std::string>().find(part) != std::string::npos)
            return r["id"].get<std::string>();
    return std::nullopt;
}

// A run deadline long enough for a search and a grab on loopback on a busy machine, under the
// sanitizers' slowdown too (ThreadSanitizer's tree builds at -O1, beside other builds), and short
// enough to wait for.
#if defined(VELTRIN_TEST_ASAN) || defined(VELTRIN_TEST_TSAN)
inline constexpr Millis kShortDeadline{4000};
#else
inline constexpr Millis kShortDeadline{1000};
#endif

// The model's first turn of a hunt: search, and grab the first result (ids count from r1).
inline fake::ModelReply search_and_grab(const std::string& query) {
    return fake::calls(
        {{"search_releases", {{"query", query}}}, {"grab_release", {{"result_id", "r1"}}}});
}

}  // namespace veltrin::test
