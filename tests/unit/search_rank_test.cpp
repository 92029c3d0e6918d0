// Ranking, folding, relevance, catalogue and record decoding: the pure parts of the search.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/search/indexers.h"
#include "core/search/prowlarr.h"
#include "core/search/rank.h"

using namespace veltrin;

namespace {

// Builds a release with only the fields the ranking reads. An empty indexer string leaves
// `indexer` at its default, which the fold tests use for a copy that has no indexer name. Each
// category id gets no name, and a size of 0 is what the score treats as an unknown size.
ProwlarrRelease rel(std::string title, std::optional<std::int32_t> seeders, std::string indexer,
                    std::optional<std::string> hash = std::nullopt,
                    std::vector<std::int32_t> cats = {}, std::int64_t size = 0) {
    ProwlarrRelease r;
    r.title = std::move(title);
    r.seeders = seeders;
    if (!indexer.empty()) r.indexer = std::move(indexer);
    r.infoHash = std::move(hash);
    for (auto c : cats) r.categories.push_back({c, std::nullopt});
    r.size = size;
    return r;
}

// Collects the keys in the order the object yields them. The tests compare these lists to exact
// sequences, so they rely on OJson keeping insertion order, as the capabilities dump
// `{"z":1,"a":[2]}` further down also shows.
std::vector<std::string> keys_of(const OJson& j) {
    std::vector<std::string> out;
    for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
    return out;
}

// The keys `to_json` writes for a release, in order. Fields that are absent still appear, as
// `guid` does with null. A ranked release appends six more keys after these.
const std::vector<std::string> kReleaseKeys = {
    "guid",      "title",      "size",    "indexer",  "indexerId", "infoUrl",     "downloadUrl",
    "magnetUrl", "infoHash",   "seeders", "leechers", "protocol",  "publishDate", "age",
    "grabs",     "categories", "imdbId",  "tmdbId",   "tvdbId"};

}  // namespace

// Expected figures computed independently (Python floats, same formula and order of terms).
TEST(Score, FollowsTheFormulaToTheLastDigit) {
    // One row per score check: the parsed resolution, source and proper flag, the raw seeders and
    // size, and the exact double expected.
    struct Case {
        std::optional<std::string> resolution, source;
        bool proper;
        std::optional<std::int32_t> seeders;
        std::int64_t size;
        double expected;
    };
    // Rows 2 and 3 differ only in size and score exactly 25 apart, so 50 MB is penalised while a
    // size of 0 is not. The -5 seeders row scores 41.0, which gives 1080p plus WEB-DL 41 points.
    // Adding 2 ln 1001 ≈ 13.8175 and the 150 cap yields 204.8175. The two TS rows place the
    // penalty boundary at 80,000,000 bytes: -65 just below it and -40 at it.
    const Case cases[] = {
        {"2160p", "Remux", false, 655, 78'000'000'000, 212.97232157788818},
        {"1080p", "WEB-DL", false, 1000, 0, 204.81750955863043},  // seeder cap: 150 + 2 ln 1001
        {"1080p", "WEB-DL", false, 1000, 50'000'000, 179.81750955863043},  // small-size penalty
        {"720p", "BluRay", true, 23, 4'400'000'000, 43.25610766069589},
        {std::nullopt, "CAM", false, 96, 1'100'000'000, -12.050578042993237},
        {std::nullopt, std::nullopt, false, std::nullopt, 0, 0.0},
        {"1080p", "WEB-DL", false, -5, 0, 41.0},  // negative seeders count as 0
        {"480p", "TS", false, 0, 79'999'999, -65.0},
        {"480p", "TS", false, 0, 80'000'000, -40.0},
        {"576p", "HDTV", false, 0, 1, -21.0},
        {"720p", "DVD", false, 0, 0, 16.0},
        {"2160p", "WEBRip", false, 0, 0, 42.0},
        {std::nullopt, "SCR", false, 0, 0, -30.0},
        {std::nullopt, "TC", true, 0, 0, -37.0},
        {"4K", "XviD", false, 0, 0, 0.0},  // not canonical values: no points
    };
    // The comparison uses EXPECT_EQ on doubles with no tolerance. Any change to the formula, or to
    // the order in which its terms are added, shows up here.
    for (const auto& c : cases) {
        ParsedRelease p;
        p.resolution = c.resolution;
        p.source = c.source;
        p.proper = c.proper;
        // The title "x" carries nothing to parse, and the ParsedRelease is filled by hand. The
        // score therefore depends only on the fields set here.
        auto r = rel("x", c.seeders, "", std::nullopt, {}, c.size);
        EXPECT_EQ(score_release(r, p), c.expected)
            << c.resolution.value_or("-") << " " << c.source.value_or("-")
            << " s=" << c.seeders.value_or(-1);
    }
}

// Seeders and resolution are identical, so the 25-point gap comes from the size alone: 0 counts as
// unknown, while 50 MB falls under the limit.
TEST(Score, SmallSizePenaltyIsExactly25) {
    ParsedRelease p;
    p.resolution = "1080p";
    EXPECT_EQ(score_release(rel("x", 10, "", std::nullopt, {}, 0), p) -
                  score_release(rel("x", 10, "", std::nullopt, {}, 50'000'000), p),
              25.0);
}

// Ids 5000–5999 give tv and 2000–2999 give movie, and anything else gives other. {2040, 5040}
// gives tv although the movie id comes first, so a tv category takes precedence. An empty list
// falls to other.
TEST(Kind, FromTheCategories) {
    const std::pair<std::vector<std::int32_t>, const char*> cases[] = {
        {{2040, 5040}, "tv"}, {{5999}, "tv"},    {{2000}, "movie"},       {{2999, 3000}, "movie"},
        {{}, "other"},        {{3000}, "other"}, {{1999, 6000}, "other"},
    };
    for (const auto& [cats, want] : cases)
        EXPECT_EQ(to_string(release_kind(rel("x", 0, "", std::nullopt, cats))), want);
    // Only the exact lower-case names "tv" and "movies" map to a category filter. "all" and the
    // unknown "TV" both yield no filter, which means searching every category.
    EXPECT_EQ(categories_for_kind(search_kind_from("tv")), std::vector<std::int32_t>{5000});
    EXPECT_EQ(categories_for_kind(search_kind_from("movies")), std::vector<std::int32_t>{2000});
    EXPECT_TRUE(categories_for_kind(search_kind_from("all")).empty());
    EXPECT_TRUE(categories_for_kind(search_kind_from("TV")).empty());
    // The string forms round-trip for every value of both enums, so `to_string` and the `_from`
    // parsers must change together.
    for (auto k : {ReleaseKind::Tv, ReleaseKind::Movie, ReleaseKind::Other})
        EXPECT_EQ(release_kind_from(to_string(k)), k);
    for (auto k : {SearchKind::All, SearchKind::Tv, SearchKind::Movies})
        EXPECT_EQ(search_kind_from(to_string(k)), k);
}

// Letters are lower-cased in every script, and letters, digits and combining marks are kept. Each
// run of anything else becomes one space. A leading run is dropped, but a trailing run stays as
// one space, as in "Trailing!" → "trailing ". An invalid byte acts as a separator. Final sigma
// folds to plain σ. Joiners, soft hyphens and direction marks are deleted without adding a space.
TEST(Normalize, LowerCasesLettersAndDigitsOfAnyScript) {
    const std::pair<const char*, const char*> cases[] = {
        {"The.Office.US.S01E01", "the office us s01e01"},
        {"..Leading", "leading"},
        {"a--b__c", "a b c"},
        {"Trailing!", "trailing "},
        {"", ""},
        {"ÉCOLE Ñandú ÆØÅ", "école ñandú æøå"},
        {"ŁÓDŹ Ŀ Ÿ", "łódź ŀ ÿ"},
        {"ΣΟΦΙΑ Ά", "σοφια ά"},
        {"МОСКВА-2024 ЁЖ Її", "москва 2024 ёж її"},
        {"İstanbul", "i\xcc\x87stanbul"},
        {"Straße ẞ", "straße ß"},
        {"日本語 タイトル", "日本語 タイトル"},
        {"½×¾", "½ ¾"},
        {"bad\xff"
         "byte",
         "bad byte"},
        // One row per script family: words stay whole, punctuation and symbols split them.
        {"Amélie.Poulain-ŒUVRE", "amélie poulain œuvre"},
        {"Ame\u0301lie", "ame\u0301lie"},  // a decomposed accent stays with its letter
        {"ΟΔΟΣ.ΟΔΌΣ οδός", "οδοσ οδόσ οδόσ"},
        {"Москва.Слезам.Не.Верит", "москва слезам не верит"},
        {"ՀԱՅԵՐԵՆ.Ֆիլմ", "հայերեն ֆիլմ"},
        {"ᲥᲐᲠᲗᲣᲚᲘ ქართული Ⴀ", "ქართული ქართული ⴀ"},
        {"שָׁלוֹם-עולם", "שָׁלוֹם עולם"},
        {"مَرْحَبًا.العربية ٢٠٢٤", "مَرْحَبًا العربية ٢٠٢٤"},
        {"हिन्दी.फ़िल्म", "हिन्दी फ़िल्म"},
        {"বাংলা_নাটক", "বাংলা নাটক"},
        {"தமிழ்.படம்", "தமிழ் படம்"},
        {"አማርኛ፡ፊልም", "አማርኛ ፊልም"},
        {"ภาษาไทย ซีรีส์", "ภาษาไทย ซีรีส์"},
        {"東京物語（１９５３）", "東京物語 １９５３ "},
        {"사랑의.불시착", "사랑의 불시착"},
        {"ＦＵＬＬ．ＷＩＤＴＨ", "ｆｕｌｌ ｗｉｄｔｈ"},
        {"Ⓐⓑ Ⅻ ②", "ⓐⓑ ⅻ ②"},
        // Joiners, soft hyphens and direction marks vanish; a mark after a separator goes with it.
        {"می\u200cخواهم", "میخواهم"},
        {"Hy\u00adphen \u200fשלום", "hyphen שלום"},
        {"\u2764\ufe0fLove & Peace \u2605 2024", "love peace 2024"},
        {".\u0301x", "x"},
    };
    // The input is streamed after a failure, so the failing row can be identified.
    for (const auto& [in, want] : cases) EXPECT_EQ(normalize_name(in), want) << in;
}

// Each normalized query word must occur as a substring of the normalized title, which is why "OFF"
// matches "office". A query that normalizes to nothing, empty or all separators, matches any
// title.
TEST(Relevance, EveryQueryWordInTheTitle) {
    struct Case {
        const char* title;
        const char* query;
        bool want;
    };
    const Case cases[] = {
        {"The.Office.US.S01E01", "the office", true},
        {"The.Office.US.S01E01", "office 2005", false},
        {"The.Office.US.S01E01", "", true},
        {"The.Office.US.S01E01", "  ..  ", true},
        {"The.Office.US.S01E01", "OFF", true},  // substring of a word
        {"ÉCOLE.Film.2019", "école", true},
        {"Москва.2024.1080p", "МОСКВА 2024", true},
        {"Show.S01E01", "show s02", false},
        {"ΟΔΟΣ.2020", "οδος", true},  // final sigma
        {"हिन्दी.फ़िल्म.2019", "हिन्दी", true},
        {"ह.न.द", "हिन्दी", false},  // the vowel signs are part of the word
        {"தமிழ்.படம்", "படம்", true},
        {"አማርኛ.ፊልም", "አማርኛ", true},
        {"사랑의.불시착", "불시착 2019", false},
    };
    // The title and the query go into the message, since most rows share one of the two.
    for (const auto& c : cases)
        EXPECT_EQ(is_relevant(c.title, c.query), c.want) << c.title << " / " << c.query;
}

// A non-empty info hash gives "hash:" plus the hash lower-cased. An absent or empty hash falls
// back to "title:" plus only the letters and digits of the title, lower-cased. Spacing and
// punctuation therefore cannot keep two copies apart, while an episode number can.
TEST(FoldKey, HashInAnyCaseElseTitleLettersAndDigits) {
    EXPECT_EQ(fold_key(rel("A", 0, "", "AbC123")), "hash:abc123");
    EXPECT_EQ(fold_key(rel("Show.S01E01.720p", 0, "", "")), "title:shows01e01720p");
    EXPECT_EQ(fold_key(rel("Show S01E01 720p", 0, "")), fold_key(rel("Show.S01E01.720p", 0, "")));
    EXPECT_NE(fold_key(rel("Show S01E01 720p", 0, "")), fold_key(rel("Show S01E02 720p", 0, "")));
}

// The two hashes differ only in case, so both copies fold into one entry. The copy with 50 seeders
// wins, and its parsed fields come from its own title, giving group "B". dupeCount counts both
// copies, and alsoOn names the losing indexer.
TEST(Fold, HashCopiesInOtherCaseFoldAndTheBetterSeededWins) {
    auto out = rank_releases({rel("Movie.2020.1080p.WEB-DL-A", 10, "Alpha", "ABCDEF"),
                              rel("Movie.2020.1080p.WEB-DL-B", 50, "Beta", "abcdef")},
                             "movie");
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].dupeCount, 2);
    EXPECT_EQ(out[0].release.indexer, "Beta");
    EXPECT_EQ(out[0].release.seeders, 50);
    EXPECT_EQ(out[0].parsed.group, "B");
    EXPECT_EQ(out[0].alsoOn, std::vector<std::string>{"Alpha"});
}

// A copy replaces the kept one only on strictly more seeders, so with a tie the first copy in
// input order stays.
TEST(Fold, EqualSeedersKeepTheFirstCopy) {
    auto out = rank_releases({rel("Movie.2020.1080p-A", 10, "Alpha", "abc"),
                              rel("Movie.2020.1080p-B", 10, "Beta", "ABC")},
                             "");
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].release.indexer, "Alpha");
    EXPECT_EQ(out[0].alsoOn, std::vector<std::string>{"Beta"});
    // An absent count is 0: a copy with 0 seeders does not beat one without a count.
    auto absent = rank_releases(
        {rel("X.2020", std::nullopt, "Alpha", "h"), rel("X.2020", 0, "Beta", "h")}, "");
    // An absent seeders count is treated as 0. The later copy with 0 does not beat it, and Alpha
    // stays.
    EXPECT_EQ(absent[0].release.indexer, "Alpha");
}

// These two copies have no hash, so they fold by title. The second copy has more seeders and wins.
// It has the same indexer as the loser, so that indexer is not added to alsoOn, but dupeCount
// still counts both copies.
TEST(Fold, SameIndexerTwiceCountsButIsNotListed) {
    auto out = rank_releases(
        {rel("Show.S01E01.720p", 5, "Alpha"), rel("Show S01E01 720p", 9, "Alpha")}, "");
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].dupeCount, 2);
    EXPECT_TRUE(out[0].alsoOn.empty());
    EXPECT_EQ(out[0].release.seeders, 9);
}

// Trace in input order: A is kept; B has more seeders, replaces A, and A is listed. C and the
// unnamed copy lose to B. C is listed, and the copy with no indexer name adds nothing, so alsoOn
// ends as A, C and dupeCount as 4.
TEST(Fold, ThreeCopiesListTheLosersInOrder) {
    auto out = rank_releases({rel("R", 10, "A", "h"), rel("R", 50, "B", "h"),
                              rel("R", 30, "C", "h"), rel("R", 40, "", "h")},
                             "");
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].dupeCount, 4);
    EXPECT_EQ(out[0].release.indexer, "B");
    EXPECT_EQ(out[0].alsoOn, (std::vector<std::string>{"A", "C"}));
}

// The title fold ignores a size difference. The winner's size replaces the first copy's size, but
// the kind stays the one computed from the first copy's category 2000.
TEST(Fold, TitleFoldIgnoresSizeAndKeepsTheFirstKind) {
    auto out = rank_releases({rel("Show.S01E01.720p", 5, "A", std::nullopt, {2000}, 100),
                              rel("Show S01E01 720p", 9, "B", std::nullopt, {5000}, 999'999'999)},
                             "show");
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].release.size, 999'999'999);
    EXPECT_EQ(out[0].kind, ReleaseKind::Movie);  // not recomputed on replacement
}

// Only the winning title matches the query, so relevance has to be worked out from the winner and
// not from the first copy.
TEST(Fold, RelevanceFollowsTheWinningTitle) {
    auto out = rank_releases(
        {rel("Other.Name.2020", 1, "A", "h"), rel("Wanted.Name.2020", 5, "B", "h")}, "wanted");
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0].relevant);
}

// Distinct hashes keep these four releases apart. The 2160p title scores highest and comes first.
// The three 720p titles tie and must keep their input order, so the sort has to be stable.
TEST(Sort, BestFirstAndStableAmongEqualScores) {
    auto out = rank_releases({rel("First.720p", 0, "A", "1"), rel("Best.2160p", 0, "A", "2"),
                              rel("Second.720p", 0, "A", "3"), rel("Third.720p", 0, "A", "4")},
                             "");
    std::vector<std::string> titles;
    for (const auto& e : out) titles.push_back(e.release.title);
    EXPECT_EQ(titles,
              (std::vector<std::string>{"Best.2160p", "First.720p", "Second.720p", "Third.720p"}));
}

// The ranked entry serializes as the plain release keys followed by six ranking keys. `kind` comes
// from category 5040, and `parsed.season` comes from S01E01 in the title.
TEST(Json, RankedReleaseKeysInOrder) {
    auto out = rank_releases({rel("Show.S01E01.720p", 5, "A", "h", {5040})}, "show");
    auto j = to_json(out[0]);
    auto want = kReleaseKeys;
    for (auto k : {"parsed", "score", "dupeCount", "alsoOn", "kind", "relevant"}) want.push_back(k);
    EXPECT_EQ(keys_of(j), want);
    EXPECT_TRUE(j["guid"].is_null());
    EXPECT_EQ(j["kind"], "tv");
    EXPECT_EQ(j["parsed"]["season"], 1);
}

TEST(Records, ReleaseDefaultsAndPassThrough) {
    // Only `title` is given. Every missing number reads as 0, and the unknown "extra" key is
    // dropped, as the exact key list below confirms.
    auto r = release_from_json(OJson::parse(R"({"title": "T", "imdbId": 1234567, "extra": [1]})"));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->size, 0);
    EXPECT_EQ(r->indexerId, 0);
    EXPECT_EQ(r->age, 0);
    EXPECT_TRUE(r->categories.empty());
    auto j = to_json(*r);
    EXPECT_EQ(keys_of(j), kReleaseKeys);
    // imdbId is stored as raw JSON, so a number stays a number here and the string form below
    // stays a string.
    EXPECT_EQ(j["imdbId"].dump(), "1234567");

    auto text = release_from_json(OJson::parse(R"({"title": "T", "imdbId": "tt0133093"})"));
    ASSERT_TRUE(text);
    EXPECT_EQ(to_json(*text)["imdbId"].dump(), "\"tt0133093\"");

    // A category's name is optional and its subCategories are ignored. A tmdbId of 99,999,999,999
    // needs more than 32 bits, so that field must be 64-bit.
    auto full = release_from_json(OJson::parse(
        R"({"title": "T", "categories": [{"id": 5040, "name": "TV/HD", "subCategories": []}, {"id": 2000}],
            "seeders": 4, "tmdbId": 99999999999})"));
    ASSERT_TRUE(full);
    EXPECT_EQ(full->categories,
              (std::vector<ProwlarrCategory>{{5040, "TV/HD"}, {2000, std::nullopt}}));
    EXPECT_EQ(full->tmdbId, 99999999999);
}

// One release that cannot be decoded fails the whole list, and no partial result is returned. This
// happens for a missing title, a string where a number belongs, seeders beyond the 32-bit range, a
// non-list document, and a category without an id.
TEST(Records, UndecodableReleasesFailTheWholeList) {
    const char* bad[] = {
        R"([{"title": "ok"}, {"size": 1}])",           // a release without title
        R"([{"title": "T", "seeders": "12"}])",        // wrong type
        R"([{"title": "T", "seeders": 3000000000}])",  // beyond 32 bits
        R"({"title": "T"})",                           // not a list
        R"([{"title": "T", "categories": [{"name": "x"}]}])",
    };
    for (auto b : bad) EXPECT_FALSE(releases_from_json(OJson::parse(b))) << b;
}

// A size is kept only from 1 up to 10^15 bytes, and fractions are truncated toward zero.
// Everything else reads as 0 and does not fail the release: absent, null, zero, negative, 0.5,
// just past 10^15, values near 2^63 and 2^64, and 1e300.
TEST(Records, SizeIsKnownOrZeroNeverNegativeOrAbsurd) {
    struct Case {
        const char* size;  // the JSON text of the value, nullptr: no key
        std::int64_t want;
    } cases[] = {
        {"9000000000", 9'000'000'000},
        {"1", 1},
        {"1000000000000000", 1'000'000'000'000'000},  // a petabyte, the largest size known
        {"1500000000.7", 1'500'000'000},              // whole bytes of a number with a fraction
        {nullptr, 0},
        {"null", 0},
        {"0", 0},
        {"-1", 0},
        {"-1000000000000", 0},
        {"0.5", 0},
        {"1000000000000001", 0},      // past a petabyte
        {"9223372036854775807", 0},   // 2^63 - 1
        {"9223372036854775808", 0},   // 2^63
        {"18446744073709551616", 0},  // 2^64
        {"-9223372036854775809", 0},
        {"1e300", 0},
    };
    for (const auto& c : cases) {
        // The doubled braces are fmt's escape for literal braces, giving an object with or without
        // a size key.
        std::string text = c.size ? fmt::format(R"({{"title": "T", "size": {}}})", c.size)
                                  : std::string(R"({"title": "T"})");
        auto r = release_from_json(OJson::parse(text));
        ASSERT_TRUE(r) << text << ": " << r.error().message();
        EXPECT_EQ(r->size, c.want) << text;
        // The answer read as text agrees, and the release beside it is kept.
        auto listed = releases_from_text("[" + text + R"(, {"title": "U", "size": 7}])");
        ASSERT_TRUE(listed) << text << ": " << listed.error().message();
        ASSERT_EQ(listed->releases.size(), 2u) << text;
        EXPECT_EQ(listed->releases[0].size, c.want) << text;
        EXPECT_EQ(listed->releases[1].size, 7) << text;
    }
    // A size that is no number at all is still the wrong type.
    auto text = release_from_json(OJson::parse(R"({"title": "T", "size": "12"})"));
    ASSERT_FALSE(text);
    EXPECT_NE(text.error().message().find("invalid type for `size`"), std::string::npos)
        << text.error().message();
}

TEST(Records, Indexers) {
    // `enable` defaults to false. A missing protocol serializes as null. capabilities pass through
    // unchanged in their own key order, and "fields" is not in the output. Both id and name are
    // required, and a single entry missing either fails the whole list.
    auto list = indexers_from_json(OJson::parse(
        R"([{"id": 3, "name": "B", "capabilities": {"z": 1, "a": [2]}, "fields": []}, {"id": 1, "name": "A", "enable": true, "privacy": "public"}])"));
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    EXPECT_FALSE((*list)[0].enable);
    auto j = to_json((*list)[0]);
    EXPECT_EQ(keys_of(j), (std::vector<std::string>{"id", "name", "enable", "protocol", "privacy",
                                                    "capabilities"}));
    EXPECT_EQ(j["capabilities"].dump(), R"({"z":1,"a":[2]})");
    EXPECT_TRUE(j["protocol"].is_null());
    EXPECT_FALSE(
        indexers_from_json(OJson::parse(R"([{"id": 1, "name": "A"}, {"name": "no id"}])")));
    EXPECT_FALSE(indexers_from_json(OJson::parse(R"([{"id": 1}])")));
}

// Reading an answer straight from its text gives what parsing it and decoding the document
// gives: the same records, or the same error text.
TEST(Records, TextReaderMatchesTheDocumentReader) {
    // Two hundred nested empty lists. Both readers must agree whether this depth is accepted, both
    // when it stands alone and when it sits inside a list.
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    const std::string releases[] = {
        R"([])",
        R"( [ {"title": "A", "extra": {"deep": [1, {"x": null}]}, "size": 5, "seeders": null} ] )",
        R"([{"title": "A", "categories": [{"id": 2000, "name": "Movies"}, {"id": 5040}],
            "imdbId": {"a": [1, true]}, "tmdbId": 18, "guid": "g", "publishDate": "2026"}])",
        R"([{"title": "First", "title": "Second", "size": 1, "size": 2}])",  // the last one counts
        R"([{"title": "ok"}, {"size": 1}])",
        R"([{"title": "T", "seeders": "12"}])",
        R"([{"title": "T", "seeders": 3000000000}])",
        R"([{"title": "T", "categories": [{"name": "x"}]}])",
        R"([{"title": "T", "categories": {"id": 1}}])",
        R"([{"title": "T"}, 7, {"title": "U"}])",
        R"([{"title": "T"}, [{"title": "U"}]])",
        R"([null])",
        R"({"title": "T"})",
        R"("text")",
        R"(12.5)",
        R"(true)",
        R"(null)",
        R"([{"size": 1}, {"title": )",    // refused first, broken after: broken wins
        R"([{"title": "A"}] [])",         // trailing text
        R"([{"title": "A" "size": 1}])",  // missing comma
        R"([{"title": "\ud800"}])",       // lone surrogate
        "[{\"title\": \"\xff\"}]",        // not UTF-8
        "",
        deep,
        "[" + deep + "]",
    };
    // Every text, whether valid, refused or broken, must give the same verdict from both paths.
    // Where both fail, the error text must also match.
    for (const auto& text : releases) {
        SCOPED_TRACE(text.substr(0, 80));
        auto direct = releases_from_text(text);
        auto doc = parse_json<OJson>(text);
        // A parse failure is turned into the same result type, so its message can be compared with
        // the direct reader's.
        auto via_doc = doc ? releases_from_json(*doc)
                           : Result<std::vector<ProwlarrRelease>>(fail(doc.error()));
        ASSERT_EQ(direct.has_value(), via_doc.has_value())
            << (direct ? via_doc.error().message() : direct.error().message());
        if (direct) {
            EXPECT_EQ(direct->releases, *via_doc);
            // A complete text read without leave to stop short must never report `stopped_short`.
            EXPECT_FALSE(direct->stopped_short);
        } else {
            EXPECT_EQ(direct.error().message(), via_doc.error().message());
        }
    }
    const std::string indexers[] = {
        R"([{"id": 3, "name": "B", "capabilities": {"z": 1, "a": [2]}, "fields": [{"x": 1}]}])",
        R"([{"id": 1, "name": "A"}, {"name": "no id"}])",
        R"([{"id": 1, "name": "A", "enable": "yes"}])",
        R"({"id": 1})",
        R"([{"id": 1, "name": "A"},])",
    };
    for (const auto& text : indexers) {
        SCOPED_TRACE(text);
        auto direct = indexers_from_text(text);
        auto doc = parse_json<OJson>(text);
        auto via_doc = doc ? indexers_from_json(*doc)
                           : Result<std::vector<ProwlarrIndexer>>(fail(doc.error()));
        ASSERT_EQ(direct.has_value(), via_doc.has_value());
        if (direct)
            EXPECT_EQ(*direct, *via_doc);
        else
            EXPECT_EQ(direct.error().message(), via_doc.error().message());
    }
}

// An answer cut anywhere reads as the releases complete before the cut; a broken or refused part
// before the cut still fails it.
TEST(Records, AnswerCutShortKeepsTheReleasesBeforeTheCut) {
    // The first release hides "]}" inside a string, so a cut near it tests that the reader does
    // not end an object on bracket characters inside strings. The second title includes a
    // non-ASCII letter.
    const std::string text =
        R"([{"title": "One", "size": 1, "note": "a]}"}, {"title": "Twö", "categories": [{"id": 2000}]},)"
        R"( {"title": "Three", "seeders": 4}])";
    const auto whole = releases_from_text(text);
    ASSERT_TRUE(whole);
    ASSERT_EQ(whole->releases.size(), 3u);
    // The offset just past each release's closing brace: +1 after the first '}', +2 after "]}" for
    // the second, and size - 1 for the third, just before the final ']'.
    const std::size_t ends[] = {text.find("}, {\"title\": \"Tw") + 1,
                                text.find("]}, {\"title\": \"Three") + 2, text.size() - 1};
    // Every cut shorter than the full text, including the empty prefix, must succeed when stopping
    // short is allowed. Each must report `stopped_short` and keep exactly the releases that ended
    // before the cut. For example, a cut at ends[0] keeps one.
    for (std::size_t cut = 0; cut < text.size(); ++cut) {
        SCOPED_TRACE(cut);
        auto read = releases_from_text(std::string_view(text).substr(0, cut), true);
        ASSERT_TRUE(read) << read.error().message();
        EXPECT_TRUE(read->stopped_short);
        std::size_t complete = 0;
        while (complete < 3 && ends[complete] <= cut) ++complete;
        ASSERT_EQ(read->releases.size(), complete);
        for (std::size_t i = 0; i < complete; ++i) EXPECT_EQ(read->releases[i], whole->releases[i]);
    }
    // Without leave to stop short, a cut text is broken.
    EXPECT_FALSE(releases_from_text(std::string_view(text).substr(0, 40)));
    // A cut is tolerated only at the end. A release without a title, or stray text, before the cut
    // still fails the read.
    for (const char* bad : {R"([{"title": "A"}, {"size": 1}, {"title": "B)",
                            R"([{"title": "A"}, x {"title": "B)", R"({"title": "A", )"}) {
        auto read = releases_from_text(bad, true);
        EXPECT_FALSE(read) << bad;
    }
}

// Only definitions that are public and whose protocol is exactly "torrent" are kept, so "Torrent"
// and "usenet" drop out along with private ones. A non-string name becomes "?", and a non-object
// entry yields nothing.
TEST(Catalogue, KeepsPublicTorrentsSortedByLowerCasedName) {
    auto def = [](OJson name, OJson privacy, OJson protocol, OJson description = nullptr,
                  OJson language = nullptr) {
        OJson d = {{"name", name}, {"privacy", privacy}, {"protocol", protocol}};
        if (!description.is_null()) d["description"] = description;
        if (!language.is_null()) d["language"] = language;
        return d;
    };
    std::string long_desc;
    for (int i = 0; i < 200; ++i) long_desc += "é";
    std::vector<OJson> defs = {
        def("b-site", "public", "torrent", "B", "en-US"),
        def("A-site", "public", "torrent", long_desc),
        def("C-site", "private", "torrent"),
        def("U-site", "public", "usenet"),
        def("T-site", "public", "Torrent"),
        def("Épic", "public", "torrent"),
        def("zeta", "public", "torrent"),
        def("ALPHA", "public", "torrent", "first"),
        def("alpha", "public", "torrent", "second"),
        def(42, "public", "torrent"),
        OJson("not an object"),
    };
    auto out = catalogue_from_definitions(defs);
    std::vector<std::string> names;
    for (const auto& d : out) names.push_back(d.name);
    // "?" sorts first, "é" (0xC3...) after every ASCII letter, equal lower-cased names keep their
    // order.
    EXPECT_EQ(names, (std::vector<std::string>{"?", "A-site", "ALPHA", "alpha", "b-site", "zeta",
                                               "Épic"}));
    // 200 two-byte characters are cut to 180 bytes, which ends on a character boundary.
    EXPECT_EQ(out[1].description, long_desc.substr(0, 180));  // 90 two-byte characters
    EXPECT_EQ(out[1].language, "");
    EXPECT_EQ(out[2].description, "first");
    // The serialized form has name, description, privacy and language in that order, with no
    // protocol.
    EXPECT_EQ(to_json(out[4]).dump(),
              R"({"name":"b-site","description":"B","privacy":"public","language":"en-US"})");
}

// The name match is exact and case-sensitive, and the first definition with the name wins. The
// result sets enable to true and appProfileId to 1. Keys that were absent are appended after the
// existing ones, and everything else, such as fields, is carried over.
TEST(Catalogue, PrepareDefinitionForAdding) {
    std::vector<OJson> defs = {
        OJson::parse(
            R"({"name": "Dune", "enable": false, "appProfileId": 7, "fields": [{"name": "x"}]})"),
        OJson::parse(R"({"name": "Plain", "protocol": "torrent"})"),
        OJson::parse(R"({"name": "Plain", "protocol": "second copy"})"),
    };
    auto d = prepare_definition(defs, "Dune");
    ASSERT_TRUE(d);
    EXPECT_EQ((*d)["enable"], true);
    EXPECT_EQ((*d)["appProfileId"], 1);
    EXPECT_EQ((*d)["fields"], defs[0]["fields"]);
    auto p = prepare_definition(defs, "Plain");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->dump(), R"({"name":"Plain","protocol":"torrent","enable":true,"appProfileId":1})");
    auto miss = prepare_definition(defs, "dune");
    ASSERT_FALSE(miss);
    EXPECT_EQ(miss.error().message(), "no definition named dune");
}

// The text writer must produce byte for byte what compacting the JSON document gives. The inputs
// include quotes, a backslash, a tab, a control byte, non-ASCII letters and a guid of malformed
// UTF-8 sequences. Both paths must treat the malformed bytes alike.
TEST(Json, DirectTextMatchesTheJsonDocument) {
    auto a = rel("Ünïcode \"quoted\" \\ back\tslash\x01.S01E02.1080p.WEB-DL-GRP", 12, "Alpha",
                 "ABC", {5040}, 3);
    a.imdbId = OJson(1234567);
    a.guid =
        "g\xff"
        "bad\xe2\x82"
        "cut\xc0\xafover\xed\xa0\x80sur\xf0\x9f\x98";
    a.categories[0].name = "TV/HD";
    auto b = rel("Movie.2020.2160p.Remux-X", std::nullopt, "Beta", std::nullopt, {2000});
    b.imdbId = OJson("tt0133093");
    b.tmdbId = 603;
    auto c = rel("Movie.2020.2160p.Remux-X", 40, "Gamma");
    SearchOutcome s;
    s.releases = rank_releases({a, b, c}, "movie");
    s.totalBeforeDedupe = 3;
    s.indexers = {{1, "Alpha", 1, true, false, 12, std::nullopt},
                  {2, "Beta ß", 0, false, true, 1500, "cut \"short\" at 1 MB"},
                  {3, "Gamma", 1, true, false, 3, std::nullopt},
                  {4, "Delta", 0, false, false, 800, std::nullopt, true}};
    EXPECT_EQ(to_json_text(s), compact(to_json(s)));
    EXPECT_EQ(to_json_text(SearchOutcome{}), compact(to_json(SearchOutcome{})));

    // imdbId passes through in every JSON form it may come in.
    for (const char* form : {"null", "0", "-5", "1.5", "18446744073709551615", "\"tt\\\"01\u00e9\"",
                             "{\"a\":[1,true]}", "[]", "false"}) {
        auto r = rel("Film.2020.1080p", 1, "Alpha");
        r.imdbId = OJson::parse(form);
        SearchOutcome one;
        one.releases = rank_releases({r}, "film");
        EXPECT_EQ(to_json_text(one), compact(to_json(one))) << form;
    }
}
