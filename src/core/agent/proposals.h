#pragma once
// The proposals inbox: releases the agent proposed, waiting for the user to approve (grab) or
// dismiss them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "core/kernel/app.h"

namespace veltrin {

inline constexpr int kInboxRows = 50;

// One pending proposal as the front end receives it.
struct Proposal {
    std::int64_t id = 0;
    std::optional<std::int64_t> briefId;
    std::optional<std::string> briefName;  // null once the brief is deleted
    std::string contentKey;
    std::string resultJson;
    std::optional<std::string> reason;
    std::string status;
    std::int64_t firstSeen = 0;
    std::int64_t lastSeen = 0;
};
// {"id", "briefId", "briefName", "contentKey", "result" (the record, null when it does not parse),
//  "reason", "status", "firstSeen", "lastSeen"}
OJson to_json(const Proposal& p);

// The 50 most recently seen pending proposals, newest first.
Result<std::vector<Proposal>> list_proposals(Db& db);

// Dismisses ("dismissed") or approves a pending proposal; approval grabs the release through
// send_release, records it in the ledger and the activity log and answers "Grabbed {title}".
// Only one of two approvals at the same moment grabs; the other fails with
// "proposal not found or already resolved", as a proposal resolved before does.
Result<std::string> resolve_proposal(AppState& app, std::int64_t id, bool approve);

// Approvals that a stopped process left 'approving': completed ('approved') when their grab
// reached qBittorrent, 'pending' again when it did not. Settles the ledger first.
void settle_approvals(AppState& app);

}  // namespace veltrin
