/*
 * Plans the release grabs for one followed show. plan_show_grabs reads the show's wanted episodes,
 * keeps those is_due accepts and groups them by season. For each season it tries a season-pack
 * search when the profile allows packs and four or more episodes are due, and otherwise falls back
 * to one search per episode. choose_best filters and scores each result list against the show's
 * QualityProfile, and pick_from turns the winner into an EpisodePick. Searches come through an
 * injected EpisodeSearcher, which by default runs the aggregated search.
 */
#include "core/tv/episode_search.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "core/base/text.h"
#include "core/search/fanout.h"

namespace veltrin {

// Optional fields are written as null when absent.
OJson to_json(const EpisodePick& p) {
    OJson j = OJson::object();
    j["showId"] = p.showId;
    j["showName"] = p.showName;
    j["season"] = p.season;
    j["episodes"] = p.episodes;
    j["epIds"] = p.epIds;
    j["title"] = p.title;
    j["indexer"] = or_null(p.indexer);
    j["size"] = p.size;
    j["seeders"] = or_null(p.seeders);
    j["isPack"] = p.isPack;
    j["magnetUrl"] = or_null(p.magnetUrl);
    j["downloadUrl"] = or_null(p.downloadUrl);
    return j;
}

// Works in two passes: punctuation is replaced first, then runs of whitespace collapse. For
// example, "Law & Order: SVU" becomes "Law  and  Order  SVU" and then "Law and Order SVU"; "Grey's
// Anatomy" becomes "Greys Anatomy".
std::string clean_query_title(std::string_view name) {
    std::string replaced;
    replaced.reserve(name.size() + 8);
    for (std::size_t i = 0; i < name.size();) {
        std::size_t start = i;
        char32_t cp = unicode::next_code_point(name, i);
        switch (cp) {
            case U'!':
            case U'(':
            case U')':
            case U',':
            case U'.':
            case U':':
            case U'?':
                replaced += ' ';
                break;
            case U'&':
                replaced += " and ";
                break;
            case U'\'':
            case U'\u2019':
                break;
            default:
                replaced.append(name.substr(start, i - start));
        }
    }
    // Split at white space (Unicode's) and join with single spaces.
    std::string out;
    // A space is owed only after some text has been written, so leading whitespace vanishes. The
    // space is emitted just before the next word, so trailing whitespace never appears.
    bool pending_space = false;
    for (std::size_t i = 0; i < replaced.size();) {
        std::size_t start = i;
        char32_t cp = unicode::next_code_point(replaced, i);
        if (unicode::is_space(cp)) {
            pending_space = !out.empty();
            continue;
        }
        if (pending_space) out += ' ';
        pending_space = false;
        out.append(replaced, start, i - start);
    }
    return out;
}

// Any failure along the way (no JSON, unparsable JSON, not an object, not a valid profile) falls
// back to the configured default.
QualityProfile profile_for(const ShowSummary& show, const Config& config) {
    if (!show.qualityJson) return config.defaultQuality;
    auto j = parse_json<Json>(*show.qualityJson);
    if (!j || !j->is_object()) return config.defaultQuality;
    auto q = quality_from_json(*j);
    return q ? *q : config.defaultQuality;
}

bool is_due(const EpisodeRow& e, std::int64_t now, bool force) {
    if (e.state != "wanted" || !e.airstamp) return false;
    auto aired = parse_rfc3339(*e.airstamp);
    if (!aired || *aired > now) return false;
    // For example, an episode aired 30 days ago and last searched 13 hours ago is due, since
    // 46,800 seconds exceeds 43,200. A lastSearchedAt of 0 makes that test pass for any real
    // clock, so an episode never searched is due.
    return force || now - *aired < kRecentAirSeconds || now - e.lastSearchedAt > kResearchSeconds;
}

std::optional<std::size_t> choose_best(const std::vector<RankedRelease>& releases,
                                       const QualityProfile& profile, std::int32_t season,
                                       std::optional<std::int32_t> episode,
                                       std::int64_t multiplier) {
    std::optional<std::size_t> best;
    double best_value = 0;
    // The cap is in bytes; e.g. maxSizeGb 2 with multiplier 10 allows 20e9 bytes.
    const double cap = profile.maxSizeGb * 1e9 * static_cast<double>(multiplier);
    for (std::size_t i = 0; i < releases.size(); ++i) {
        const auto& r = releases[i];
        const auto& p = r.parsed;
        if (!r.relevant) continue;
        // Unknown seeders pass; only a known count of zero or less is rejected.
        if (r.release.seeders && *r.release.seeders <= 0) continue;
        if (!p.season || *p.season != season) continue;
        // Episode mode wants that exact episode and no pack; pack mode wants a season pack.
        if (episode) {
            if (!p.episode || *p.episode != *episode || p.seasonPack) continue;
        } else if (!p.seasonPack) {
            continue;
        }
        // A release with no parsed resolution passes, and an empty list allows every resolution.
        if (!profile.resolutions.empty() && p.resolution &&
            std::find(profile.resolutions.begin(), profile.resolutions.end(), *p.resolution) ==
                profile.resolutions.end())
            continue;
        // A release size of 0, or a maxSizeGb of 0 or less, turns the cap off.
        if (r.release.size > 0 && profile.maxSizeGb > 0 &&
            static_cast<double>(r.release.size) > cap)
            continue;
        double value = r.score;
        // A codec that matches the profile's preference adds 8 to the score.
        if ((profile.codec == "prefer-x265" && p.codec == "x265") ||
            (profile.codec == "prefer-x264" && p.codec == "x264"))
            value += 8;
        // Because of >=, the last of several equal values wins.
        if (!best || value >= best_value) {
            best = i;
            best_value = value;
        }
    }
    return best;
}

EpisodeSearcher aggregated_episode_search(AppState& app) {
    // Captures app by reference, so the searcher must not outlive it. Only the releases of the
    // outcome are returned.
    return [&app](const std::string& query) -> Result<std::vector<RankedRelease>> {
        SearchRequest req;
        req.query = query;
        req.kind = SearchKind::Tv;
        return TRY(aggregated_search(app, req)).releases;
    };
}

// episodes and epIds are left empty.
EpisodePick pick_from(const ShowSummary& show, std::int32_t season, const RankedRelease& r,
                      bool pack) {
    EpisodePick p;
    p.showId = show.tvmazeId;
    p.showName = show.name;
    p.season = season;
    p.title = r.release.title;
    p.indexer = r.release.indexer;
    p.size = r.release.size;
    p.seeders = r.release.seeders;
    p.isPack = pack;
    p.magnetUrl = r.release.magnetUrl;
    p.downloadUrl = r.release.downloadUrl;
    return p;
}

Result<ShowPlan> plan_show_grabs(AppState& app, const ShowSummary& show, bool force,
                                 const EpisodeSearcher& search) {
    const QualityProfile profile = profile_for(show, app.config());
    const auto now = app.now();
    const Millis pause = app.module_state<TvTimings>().search_pause;
    // Only a "wanted" episode can be due.
    auto episodes =
        TRY(app.with_db([&](Db& db) { return list_wanted_episodes(db, show.tvmazeId); }));

    // Due episodes by season (sorted by season, then number).
    std::map<std::int32_t, std::vector<const EpisodeRow*>> due;
    // The pointers into episodes stay valid because the vector is not modified afterwards.
    for (const auto& e : episodes)
        if (is_due(e, now, force)) due[e.season].push_back(&e);

    const std::string name = clean_query_title(show.name);
    ShowPlan plan;
    // A successful search is followed by the configured pause; a failed one returns at once
    // through TRY, and any picks gathered so far are dropped.
    auto run_search = [&](const std::string& query) -> Result<std::vector<RankedRelease>> {
        auto releases = TRY(search(query));
        if (pause.count() > 0) sleep_for(pause, app.shutdown);
        return releases;
    };
    for (const auto& [season, eps] : due) {
        if (profile.allowSeasonPacks && eps.size() >= 4) {
            auto releases = TRY(run_search(fmt::format("{} S{:02}", name, season)));
            // Every due episode of the season counts as searched, even if no pack is chosen.
            for (const auto* e : eps) plan.searched.push_back(e->tvmazeEpId);
            // The pack's size cap grows with the number of stored episodes of its season.
            auto stored = TRY(app.with_db([&, s = season](Db& db) {
                return count_season_episodes(db, show.tvmazeId, s);
            }));
            // Fewer than two stored episodes keep the single-episode cap; e.g. 10 stored episodes
            // allow ten times maxSizeGb.
            std::int64_t multiplier = stored < 2 ? 1 : stored;
            if (auto best = choose_best(releases, profile, season, std::nullopt, multiplier)) {
                auto pick = pick_from(show, season, releases[*best], true);
                for (const auto* e : eps) {
                    pick.episodes.push_back(e->number);
                    pick.epIds.push_back(e->tvmazeEpId);
                }
                plan.picks.push_back(std::move(pick));
                // The chosen pack covers every due episode of the season, so the per-episode
                // searches are skipped.
                continue;
            }
        }
        // Reached when packs are off, fewer than four episodes are due, or no pack passed
        // choose_best.
        for (const auto* e : eps) {
            auto releases =
                TRY(run_search(fmt::format("{} S{:02}E{:02}", name, season, e->number)));
            // Skips ids the pack search already recorded, so searched holds no duplicates.
            if (std::find(plan.searched.begin(), plan.searched.end(), e->tvmazeEpId) ==
                plan.searched.end())
                plan.searched.push_back(e->tvmazeEpId);
            if (auto best = choose_best(releases, profile, season, e->number, 1)) {
                auto pick = pick_from(show, season, releases[*best], false);
                pick.episodes.push_back(e->number);
                pick.epIds.push_back(e->tvmazeEpId);
                plan.picks.push_back(std::move(pick));
            }
        }
    }
    return plan;
}

// Plans with the aggregated search as the searcher.
Result<ShowPlan> plan_show_grabs(AppState& app, const ShowSummary& show, bool force) {
    return plan_show_grabs(app, show, force, aggregated_episode_search(app));
}

}  // namespace veltrin
