// The TV module's pure parts: TVmaze decoding, air times, query text, due episodes, the choice of
// a release, and the scheduler's rules on refresh, dead torrents and the loop's wait.
#include <gtest/gtest.h>

#include <climits>
#include <ctime>

#include "core/base/json.h"
#include "core/base/text.h"
#include "core/search/parse.h"
#include "core/tv/episode_search.h"
#include "core/tv/follows.h"
#include "core/tv/scheduler.h"
#include "core/tv/tvmaze.h"
#include "support/testutil.h"

using namespace veltrin;

namespace {

// Fixture answer shaped like a TVmaze show with embedded episodes. The second episode has a null
// number and air time and a special type. The tests below derive their variants from this text
// with with().
const char* kShow = R"({
  "id": 7, "name": "Harbor Lights", "status": "Running", "premiered": "2020-01-05",
  "ended": null, "genres": ["Drama", "Mystery"], "network": {"id": 1, "name": "Northwind"},
  "webChannel": null, "image": {"medium": "https://img/m.jpg", "original": "https://img/o.jpg"},
  "externals": {"imdb": "tt01", "thetvdb": 5, "tvrage": null}, "summary": "<p>x</p>",
  "rating": {"average": 8.1},
  "_embedded": {"episodes": [
    {"id": 70, "season": 1, "number": 1, "name": "Pilot", "airstamp": "2020-01-05T02:00:00+00:00",
     "type": "regular", "runtime": 60},
    {"id": 71, "season": 1, "number": null, "name": "Special", "airstamp": null,
     "type": "significant_special"}
  ]}
})";

// Replaces the first occurrence of from with to. If the fixture no longer contains from, the
// EXPECT_NE fails the test and the text comes back unchanged. An edit to kShow therefore cannot
// quietly turn a case into a copy of the valid answer.
std::string with(std::string text, const std::string& from, const std::string& to) {
    auto pos = text.find(from);
    EXPECT_NE(pos, std::string::npos) << from;
    if (pos != std::string::npos) text.replace(pos, from.size(), to);
    return text;
}

// The poster comes from the medium image, the network from network.name and the IMDb id from
// externals. A null ended date, episode number or air time decodes to an empty optional rather
// than failing.
TEST(TvmazeDecode, FullShowWithEpisodes) {
    auto s = decode_tvmaze_show(kShow);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->id, 7);
    EXPECT_EQ(s->name, "Harbor Lights");
    EXPECT_EQ(s->genres, (std::vector<std::string>{"Drama", "Mystery"}));
    EXPECT_EQ(s->ended, std::nullopt);
    EXPECT_EQ(s->poster_url(), "https://img/m.jpg");
    EXPECT_EQ(s->network_name(), "Northwind");
    EXPECT_EQ(s->imdb_id(), "tt01");
    ASSERT_EQ(s->episodes().size(), 2u);
    EXPECT_EQ(s->episodes()[0].airstamp, "2020-01-05T02:00:00+00:00");
    EXPECT_EQ(s->episodes()[1].number, std::nullopt);
    EXPECT_EQ(s->episodes()[1].airstamp, std::nullopt);
    EXPECT_FALSE(is_regular_episode(s->episodes()[1]));
}

TEST(TvmazeDecode, DerivedValuesAndDefaults) {
    // Poster falls back to the original image, then to none; the network to the web channel.
    auto only_original = decode_tvmaze_show(with(kShow, R"("medium": "https://img/m.jpg", )", ""));
    ASSERT_TRUE(only_original) << only_original.error().message();
    EXPECT_EQ(only_original->poster_url(), "https://img/o.jpg");
    auto no_image = decode_tvmaze_show(
        with(kShow, R"({"medium": "https://img/m.jpg", "original": "https://img/o.jpg"})", "{}"));
    ASSERT_TRUE(no_image);
    EXPECT_EQ(no_image->poster_url(), std::nullopt);
    auto web = decode_tvmaze_show(
        with(with(kShow, R"("network": {"id": 1, "name": "Northwind"})", R"("network": null)"),
             R"("webChannel": null)", R"("webChannel": {"name": "Str"})"));
    ASSERT_TRUE(web) << web.error().message();
    EXPECT_EQ(web->network_name(), "Str");
    // No `_embedded`: a show without episodes; no genres: an empty list.
    auto bare = decode_tvmaze_show(R"({"id": 1, "name": "A", "status": "Ended"})");
    ASSERT_TRUE(bare);
    EXPECT_TRUE(bare->episodes().empty());
    // With no _embedded member the optional stays empty, and episodes() still yields an empty
    // list.
    EXPECT_FALSE(bare->_embedded.has_value());
    EXPECT_TRUE(bare->genres.empty());
    // White space around the value is fine.
    EXPECT_TRUE(decode_tvmaze_show("\n  " + std::string(kShow) + " \r\n\t"));
}

// Each case breaks one rule in otherwise valid text, and each must fail the whole decode with a
// Json error rather than yield a partial show. The broken rules are missing or null required
// fields, numbers written as text or with a fraction, and a null list renamed away from its place.
// Others are wrong member types, anything after the value, a non-object top value, empty input and
// 200 nested arrays.
TEST(TvmazeDecode, StrictRulesRejectTheWholeAnswer) {
    struct Case {
        std::string name, text;
    };
    // The first occurrence of this text belongs to the first episode, so the season and number
    // cases edit that one.
    const std::string ep = R"("season": 1, "number": 1,)";
    for (const auto& c : {
             Case{"no name", with(kShow, R"("name": "Harbor Lights",)", "")},
             Case{"null name", with(kShow, R"("name": "Harbor Lights")", R"("name": null)")},
             Case{"id as text", with(kShow, R"("id": 7,)", R"("id": "7",)")},
             Case{"episode without season", with(kShow, ep, R"("number": 1,)")},
             Case{"season as text", with(kShow, ep, R"("season": "1", "number": 1,)")},
             Case{"fractional number", with(kShow, ep, R"("season": 1, "number": 1.5,)")},
             Case{"null genres",
                  with(kShow, R"("genres": ["Drama", "Mystery"])", R"("genres": null)")},
             Case{"genre not text", with(kShow, R"(["Drama", "Mystery"])", R"(["Drama", 3])")},
             Case{"null episodes", with(kShow, R"("episodes": [)", R"("episodes": null, "x": [)")},
             Case{"network without name",
                  with(kShow, R"({"id": 1, "name": "Northwind"})", R"({"id": 1})")},
             Case{"network as text",
                  with(kShow, R"({"id": 1, "name": "Northwind"})", R"("Northwind")")},
             Case{"thetvdb as text", with(kShow, R"("thetvdb": 5)", R"("thetvdb": "5")")},
             Case{"summary as number", with(kShow, R"("summary": "<p>x</p>")", R"("summary": 1)")},
             Case{"trailing text", std::string(kShow) + " x"},
             Case{"two values", std::string(kShow) + " {}"},
             Case{"not an object", "[1]"},
             Case{"empty", ""},
             Case{"deep", std::string(200, '[') + std::string(200, ']')},
         }) {
        auto r = decode_tvmaze_show(c.text);
        EXPECT_FALSE(r) << c.name;
        // The kind is read only when the decode failed; a wrong success is already reported by the
        // line above.
        if (!r) {
            EXPECT_EQ(r.error().kind, AppError::Kind::Json) << c.name;
        }
    }
}

// Builds times copies of piece, reserving the full size first.
std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// Outside text of any length is kept to a sane one as it is decoded, cut between characters;
// addresses and ids that long are dropped.
TEST(TvmazeDecode, LongTextIsClippedBetweenCharacters) {
    // Starts from the valid fixture parsed into a mutable document and overlays oversized values.
    // Dumping it again gives the decoder one well-formed answer.
    Json doc = Json::parse(kShow);
    doc["name"] = repeat("🎬", 300000);  // 1.2 MB of four-byte characters
    doc["status"] = repeat("R", 1 << 20);
    doc["premiered"] = "2020-01-05" + repeat("x", 1 << 20);
    doc["genres"] = Json::array();
    // Thirty genres of 100 two-byte characters each; the decoder keeps 20 of them and clips each
    // to 40 characters.
    for (int i = 0; i < 30; ++i) doc["genres"].push_back(repeat("é", 100));
    doc["network"]["name"] = "N" + repeat("é", 500000);
    // A medium image address over 3,000 characters is dropped rather than clipped, so poster_url
    // falls back to the original image.
    doc["image"]["medium"] = "https://img/" + repeat("m", 3000);
    // A 102-character IMDb id is dropped the same way, leaving no id.
    doc["externals"]["imdb"] = "tt" + repeat("1", 100);
    doc["summary"] = "<p>" + repeat("ü", 1 << 20);
    auto& ep = doc["_embedded"]["episodes"][0];
    ep["name"] = "Ep " + repeat("ж", 500000);
    ep["airstamp"] = repeat("2", 1 << 20);
    doc["_embedded"]["episodes"][1]["name"] = repeat("€", 200);  // at the limit: whole

    auto s = decode_tvmaze_show(doc.dump());
    ASSERT_TRUE(s) << s.error().message();
    // The limits show in the expected values, counted in characters, not bytes. Names, the network
    // and episode names allow 200, and status, premiered and the air stamp allow 40. The summary
    // allows 4,000, which is "<p>" plus 3,997 characters.
    struct Case {
        const char* what;
        std::optional<std::string> got, want;
    } cases[] = {
        {"name", s->name, repeat("🎬", 200)},
        {"status", s->status, repeat("R", 40)},
        {"premiered", s->premiered, "2020-01-05" + repeat("x", 30)},
        {"network", s->network_name(), "N" + repeat("é", 199)},
        {"poster", s->poster_url(), "https://img/o.jpg"},  // the medium one is dropped
        {"imdb", s->imdb_id(), std::nullopt},
        {"summary", s->summary, "<p>" + repeat("ü", 3997)},
        {"episode name", s->episodes()[0].name, "Ep " + repeat("ж", 197)},
        {"airstamp", s->episodes()[0].airstamp, repeat("2", 40)},
        {"episode name at the limit", s->episodes()[1].name, repeat("€", 200)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.got, c.want) << c.what;
        if (c.got) {
            // If clipping had split a multi-byte character, utf8_lossy would replace the broken
            // tail and the two strings would differ.
            EXPECT_EQ(utf8_lossy(*c.got), *c.got) << c.what << " is not valid UTF-8";
        }
    }
    EXPECT_EQ(s->genres, std::vector<std::string>(20, repeat("é", 40)));
}

// A search answer is an array of objects whose show member is decoded as a full show. A hit
// without show or with a null show fails the whole search, as does a top value that is not an
// array; an empty array gives an empty result.
TEST(TvmazeDecode, SearchHits) {
    auto hits = decode_tvmaze_search(
        std::string(R"([{"score": 0.9, "show": )") + kShow +
        R"(}, {"score": 0.5, "show": {"id": 2, "name": "B", "status": "Ended"}}])");
    ASSERT_TRUE(hits) << hits.error().message();
    ASSERT_EQ(hits->size(), 2u);
    EXPECT_EQ((*hits)[0].id, 7);
    EXPECT_EQ((*hits)[1].name, "B");
    EXPECT_TRUE(decode_tvmaze_search("[]")->empty());
    EXPECT_FALSE(decode_tvmaze_search(R"([{"score": 1}])"));
    EXPECT_FALSE(decode_tvmaze_search(R"([{"show": null}])"));
    EXPECT_FALSE(decode_tvmaze_search(R"({"show": {}})"));
}

// The refusal keeps the HTTP status and the first 200 characters of the body. These are counted as
// characters, so the two-byte é is never split.
TEST(TvmazeRefusal, StatusAndTheFirst200Characters) {
    std::string body = "<html>";
    for (int i = 0; i < 100; ++i) body += "é<p>";
    auto e = tvmaze_refusal(404, body);
    EXPECT_EQ(e.kind, AppError::Kind::Other);
    std::string cut = body.substr(0, 6);
    // After the six characters of "<html>", 194 more are rebuilt from the repeating pattern é, <,
    // p, >. i % 4 of 0 picks é, and 1 to 3 pick the matching character of "<p>", so cut holds
    // exactly 200 characters.
    for (int i = 0; i < 194; ++i) cut += (i % 4 == 0) ? "é" : std::string(1, "<p>"[i % 4 - 1]);
    EXPECT_EQ(e.message(), "TVmaze error 404: " + cut);
}

// The last four stamps name the same instant, 2024-03-01T01:00:00Z, because the offset is
// subtracted. 02:30 at +01:30 and 20:00 the evening before at -05:00 both land on 01:00 UTC.
// Fractional seconds are accepted and dropped.
TEST(Rfc3339, InstantsAndRejections) {
    EXPECT_EQ(parse_rfc3339("1970-01-01T00:00:00Z"), 0);
    EXPECT_EQ(parse_rfc3339("2024-03-01T01:00:00+00:00"), 1709254800);
    EXPECT_EQ(parse_rfc3339("2024-03-01T02:30:00+01:30"), 1709254800);
    EXPECT_EQ(parse_rfc3339("2024-02-29T20:00:00-05:00"), 1709254800);
    EXPECT_EQ(parse_rfc3339("2024-03-01T01:00:00.250Z"), 1709254800);
    // Rejected inputs: an empty string, a date alone, a time without a zone and impossible dates
    // such as February 30 or February 29 in a non-leap year. So are month 13, hour 24, an offset
    // without a colon, a trailing space, free text and a decimal point with no digits.
    for (const char* bad :
         {"", "2024-03-01", "2024-03-01T01:00:00", "2024-02-30T00:00:00Z", "2023-02-29T00:00:00Z",
          "2024-13-01T00:00:00Z", "2024-03-01T24:00:00Z", "2024-03-01T01:00:00+0000",
          "2024-03-01T01:00:00Z ", "soon", "2024-03-01T01:00:00.Z"})
        EXPECT_EQ(parse_rfc3339(bad), std::nullopt) << bad;
}

// Punctuation, including the typographic apostrophe and brackets, is removed outright, and an
// ampersand becomes "and". Runs of white space, no-break space included, collapse to one space and
// are trimmed, and letters outside ASCII are kept.
TEST(CleanQueryTitle, Examples) {
    EXPECT_EQ(clean_query_title("Dr. Quill's Sons (2019)"), "Dr Quills Sons 2019");
    EXPECT_EQ(clean_query_title("Harbor & Pier: Nights"), "Harbor and Pier Nights");
    EXPECT_EQ(clean_query_title("Quill\u2019s Harbor"), "Quills Harbor");
    EXPECT_EQ(clean_query_title("  What?!  Now,\tthen... "), "What Now then");
    EXPECT_EQ(clean_query_title("Ünïcödé\u00a0Show"), "Ünïcödé Show");
    EXPECT_EQ(clean_query_title(""), "");
}

// With the third argument false, marked below as a refresh, an aired episode is wanted whatever
// the fourth. With it true, the fourth decides between wanted and ignored, and a season list
// leaves every other season ignored. In the cases below, an episode not yet aired, or with an air
// time that is missing or does not parse, is upcoming.
TEST(EpisodeStates, InitialStateRules) {
    const std::int64_t now = 1'700'000'000;
    auto ep = [](std::int32_t season, std::optional<std::string> stamp) {
        TvmEpisode e;
        e.season = season;
        e.number = 1;
        e.airstamp = std::move(stamp);
        return e;
    };
    const auto aired = ep(1, "2023-11-14T22:13:20+00:00");  // exactly now
    const auto future = ep(1, "2023-11-14T22:13:21+00:00");
    const auto season2 = ep(2, "2020-01-01T00:00:00Z");
    // all is an empty optional, which every season passes; only2 admits season 2 alone.
    const std::optional<std::vector<std::int32_t>> all, only2 = std::vector<std::int32_t>{2};
    using S = EpisodeState;
    EXPECT_EQ(initial_state(aired, now, false, false, all), S::Wanted);  // a refresh
    EXPECT_EQ(initial_state(aired, now, true, true, all), S::Wanted);
    EXPECT_EQ(initial_state(aired, now, true, false, all), S::Ignored);
    EXPECT_EQ(initial_state(aired, now, true, true, only2), S::Ignored);
    EXPECT_EQ(initial_state(season2, now, true, true, only2), S::Wanted);
    EXPECT_EQ(initial_state(future, now, true, true, all), S::Upcoming);
    EXPECT_EQ(initial_state(ep(1, std::nullopt), now, false, true, all), S::Upcoming);
    EXPECT_EQ(initial_state(ep(1, "yesterday"), now, false, true, all), S::Upcoming);
}

// An episode is due only in the wanted state with an air time at or before now. Within 7 days and
// 1 hour (608,400 seconds) of airing it is due on every call. After that it is due only when the
// last search is more than 12 hours old or never happened. force skips the wait but not the state
// or air-time checks.
TEST(EpisodeSearch, DueEpisodes) {
    const std::int64_t now = 1'700'000'000;
    // INT64_MIN marks an absent value: no air time is set, or lastSearchedAt stays 0 as if never
    // searched. Otherwise the air time is written as an RFC 3339 UTC stamp that many seconds
    // before now.
    auto row = [&](std::string state, std::int64_t aired_ago, std::int64_t searched_ago) {
        EpisodeRow e;
        e.state = std::move(state);
        if (aired_ago != INT64_MIN) {
            std::time_t t = now - aired_ago;
            std::tm tm = veltrin::test::utc_time(t);
            char buf[40];
            std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
            e.airstamp = buf;
        }
        e.lastSearchedAt = searched_ago == INT64_MIN ? 0 : now - searched_ago;
        return e;
    };
    const std::int64_t day = 86400, hour = 3600;
    struct Case {
        const char* what;
        EpisodeRow e;
        bool force, due;
    };
    for (const auto& c : {
             Case{"aired 5 days ago, searched just now", row("wanted", 5 * day, 0), false, true},
             Case{"aired 10 days ago, searched 11 h ago", row("wanted", 10 * day, 11 * hour), false,
                  false},
             Case{"aired 10 days ago, searched 12 h 1 s ago",
                  row("wanted", 10 * day, 12 * hour + 1), false, true},
             Case{"aired 10 days ago, never searched", row("wanted", 10 * day, INT64_MIN), false,
                  true},
             Case{"aired 7 d 1 h ago exactly", row("wanted", 608400, 0), false, false},
             Case{"aired 7 d 1 h less a second ago", row("wanted", 608399, 0), false, true},
             Case{"forced", row("wanted", 10 * day, 0), true, true},
             Case{"aired now", row("wanted", 0, 0), false, true},
             Case{"not aired", row("wanted", -60, INT64_MIN), true, false},
             Case{"no air time", row("wanted", INT64_MIN, INT64_MIN), true, false},
             Case{"ignored", row("ignored", day, INT64_MIN), true, false},
             Case{"grabbed", row("grabbed", day, INT64_MIN), true, false},
         })
        EXPECT_EQ(is_due(c.e, now, c.force), c.due) << c.what;
}

// Builds a candidate whose parsed fields come from parse_release on its title. The size defaults
// to 1,000,000,000 bytes and the candidate to relevant.
RankedRelease release(const std::string& title, double score, std::optional<std::int32_t> seeders,
                      std::int64_t size = 1'000'000'000, bool relevant = true) {
    RankedRelease r;
    r.release.title = title;
    r.release.seeders = seeders;
    r.release.size = size;
    r.parsed = parse_release(title);
    r.score = score;
    r.relevant = relevant;
    return r;
}

// choose_best takes the season, the episode (none in pack mode) and a size multiplier, and returns
// the index of the winner. Only A survives the first list: B's resolution is not in the profile, C
// has no seeders and D is not relevant. E and F are other episodes, the pack is skipped when an
// episode is asked for, and G is refused too.
TEST(EpisodeSearch, ChooseBest) {
    QualityProfile p;  // 1080p/720p, prefer x265, no cap, packs allowed
    std::vector<RankedRelease> list = {
        release("Show S01E02 1080p WEB x264-A", 50, 10),
        release("Show S01E02 2160p WEB x264-B", 90, 10),  // resolution not in the profile
        release("Show S01E02 1080p WEB x264-C", 95, 0),   // no seeders
        release("Show S01E02 1080p WEB x264-D", 99, 10, 1'000'000'000, false),  // not relevant
        release("Show S01E03 1080p WEB x264-E", 99, 10),                        // another episode
        release("Show S02E02 1080p WEB x264-F", 99, 10),                        // another season
        release("Show S01 1080p WEB x264-PACK", 99, 10),                        // a pack
        release("Show S01E02 WEB x264-G", 45, std::nullopt),  // no resolution, no seeder count
    };
    auto best = choose_best(list, p, 1, 2, 1);
    ASSERT_TRUE(best);
    EXPECT_EQ(list[*best].release.title, "Show S01E02 1080p WEB x264-A");
    // The x265 bonus of 8 lifts a lower score; equal values go to the later candidate.
    list.push_back(release("Show S01E02 720p WEB x265-H", 42, 3));
    EXPECT_EQ(list[*choose_best(list, p, 1, 2, 1)].release.title, "Show S01E02 720p WEB x265-H");
    list.push_back(release("Show S01E02 720p WEB x264-I", 50, 3));
    EXPECT_EQ(list[*choose_best(list, p, 1, 2, 1)].release.title, "Show S01E02 720p WEB x264-I");
    p.codec = "any";
    p.resolutions.clear();
    // With any codec and no resolution filter, B's 90 is the top score still allowed, since C, D,
    // E, F and the pack stay excluded.
    EXPECT_EQ(list[*choose_best(list, p, 1, 2, 1)].release.title, "Show S01E02 2160p WEB x264-B");
    // Pack mode takes only packs; the cap is maxSizeGb x 10^9 x the multiplier.
    EXPECT_EQ(list[*choose_best(list, p, 1, std::nullopt, 1)].release.title,
              "Show S01 1080p WEB x264-PACK");
    p.maxSizeGb = 0.5;
    // The pack is 1,000,000,000 bytes and the cap is 0.5 × 10^9 × 1, so it is refused. With a
    // multiplier of 2 the cap equals the size and it passes, so a size equal to the cap is
    // allowed.
    EXPECT_FALSE(choose_best(list, p, 1, std::nullopt, 1));
    EXPECT_TRUE(choose_best(list, p, 1, std::nullopt, 2));
    // A size of 0 (not reported) passes any cap.
    std::vector<RankedRelease> unsized = {release("Show S01E02 1080p x264-Z", 10, 5, 0)};
    EXPECT_TRUE(choose_best(unsized, p, 1, 2, 1));
    // An empty candidate list yields no choice.
    EXPECT_FALSE(choose_best({}, p, 1, 2, 1));
}

// A show with no quality JSON, text that is not JSON, a non-object, or a member of the wrong type
// gets the configured default whole. A valid object is used as the show's own profile.
TEST(QualityProfileOfAShow, FallsBackToTheDefault) {
    Config cfg;
    cfg.defaultQuality.codec = "prefer-x264";
    ShowSummary s;
    EXPECT_EQ(profile_for(s, cfg), cfg.defaultQuality);
    for (const char* bad : {"not json", "[1]", R"({"maxSizeGb": "big"})"}) {
        s.qualityJson = bad;
        EXPECT_EQ(profile_for(s, cfg), cfg.defaultQuality) << bad;
    }
    s.qualityJson = R"({"resolutions": [], "maxSizeGb": 2})";
    auto q = profile_for(s, cfg);
    EXPECT_TRUE(q.resolutions.empty());
    EXPECT_EQ(q.maxSizeGb, 2);
    EXPECT_EQ(q.codec, "prefer-x265");  // missing members take the profile's own defaults
}

// A running show needs a refresh once its last refresh is more than 72,000 seconds (20 hours) old;
// exactly 72,000 is not yet. An ended show of the same age does not, unless it still has wanted
// episodes.
TEST(SchedulerRules, RefreshDecision) {
    const std::int64_t now = 1'700'000'000;
    ShowSummary s;
    s.status = "Running";
    s.refreshedAt = now - 72000;
    EXPECT_FALSE(needs_refresh(s, now));
    s.refreshedAt = now - 72001;
    EXPECT_TRUE(needs_refresh(s, now));
    s.status = "Ended";
    EXPECT_FALSE(needs_refresh(s, now));
    s.wanted = 1;
    EXPECT_TRUE(needs_refresh(s, now));
}

// A torrent fetching metadata is dead whatever its seed count, and a stalled one only with no
// seeds. Either way it must be older than 3,600 seconds, and exactly 3,600 is not enough. The
// downloading and paused cases are not dead at any age tested.
TEST(SchedulerRules, DeadTorrents) {
    const std::int64_t now = 1'700'000'000;
    auto t = [&](std::string state, std::int64_t seeds, std::int64_t age) {
        QbitTorrent q;
        q.state = std::move(state);
        q.num_seeds = seeds;
        q.added_on = now - age;
        return q;
    };
    EXPECT_TRUE(is_dead_torrent(t("metaDL", 3, 3601), now));
    EXPECT_TRUE(is_dead_torrent(t("stalledDL", 0, 3601), now));
    EXPECT_FALSE(is_dead_torrent(t("stalledDL", 1, 7200), now));
    EXPECT_FALSE(is_dead_torrent(t("stalledDL", 0, 59 * 60), now));
    EXPECT_FALSE(is_dead_torrent(t("metaDL", 0, 3600), now));
    EXPECT_FALSE(is_dead_torrent(t("downloading", 0, 7200), now));
    EXPECT_FALSE(is_dead_torrent(t("pausedDL", 0, 7200), now));
}

// The loop's wait in minutes is clamped to 5 through 1440, so 0 and 3 both become 5 and 5000
// becomes 1440.
TEST(SchedulerRules, WaitIsClamped) {
    EXPECT_EQ(clamp_scheduler_minutes(3), 5u);
    EXPECT_EQ(clamp_scheduler_minutes(5), 5u);
    EXPECT_EQ(clamp_scheduler_minutes(30), 30u);
    EXPECT_EQ(clamp_scheduler_minutes(5000), 1440u);
    EXPECT_EQ(clamp_scheduler_minutes(0), 5u);
}

}  // namespace
