#pragma once
// An event sink that keeps every event it is given, for tests that follow a run's steps.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/base/json.h"
#include "core/kernel/services.h"

namespace veltrin::test {

class EventRecorder : public EventSink {
  public:
    void emit(const std::string& name, const std::string& payload_json) override {
        std::lock_guard lk(mu_);
        events_.emplace_back(name, Json::parse(payload_json));
    }
    std::vector<std::pair<std::string, Json>> events() const {
        std::lock_guard lk(mu_);
        return events_;
    }
    // The "kind" of every agent-step event, in order, but for the streamed text ("delta").
    std::vector<std::string> step_kinds() const {
        std::vector<std::string> out;
        for (const auto& [name, payload] : events())
            if (name == "agent-step" && payload.value("kind", "") != "delta")
                out.push_back(payload.value("kind", ""));
        return out;
    }
    // The texts of the "delta" steps, in order.
    std::vector<std::string> deltas() const {
        std::vector<std::string> out;
        for (const auto& [name, payload] : events())
            if (name == "agent-step" && payload.value("kind", "") == "delta")
                out.push_back(payload["payload"].value("text", ""));
        return out;
    }
    void clear() {
        std::lock_guard lk(mu_);
        events_.clear();
    }

  private:
    mutable std::mutex mu_;
    std::vector<std::pair<std::string, Json>> events_;
};

}  // namespace veltrin::test
