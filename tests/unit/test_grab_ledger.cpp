// Pure parts of grabbing: content keys, upload file names, the add request's parts, version
// comparison, and the grab ledger on a real SQLite file.
#include <gtest/gtest.h>

#include "core/downloads/grab.h"
#include "core/downloads/infohash.h"
#include "core/downloads/qbit.h"
#include "core/kernel/db.h"
#include "support/app_fixture.h"
#include "support/qbit_fixture.h"
#include "support/testutil.h"

using namespace veltrin;

namespace {

// Episodes become "tv:<words>:sNNeNN", season packs "tv:<words>:sNNpack" and names with a year
// "item:<words>:<year>". Resolution, codec and group tags are dropped, so differently dressed
// names of one episode share a key.
TEST(ContentKey, FromReleaseNames) {
    struct Case {
        std::string name, key;
    };
    for (const auto& c : {
             Case{"Show.Name.S01E05.720p", "tv:show name:s01e05"},
             Case{"Show Name S01E05 1080p x265", "tv:show name:s01e05"},
             Case{"Show.Name.S01E05.1080p.WEB-DL-GRP", "tv:show name:s01e05"},
             Case{"Show Name S02 Complete 1080p BluRay", "tv:show name:s02pack"},
             Case{"Movie Title (2019) 2160p", "item:movie title:2019"},
         }) {
        // Streaming the name labels a failing case.
        EXPECT_EQ(content_key_of(c.name), c.key) << c.name;
    }
    // Without season or year: "item:" and the words, lower case, punctuation dropped.
    auto key = content_key_of("Some Thing's Documentary");
    EXPECT_TRUE(key.starts_with("item:")) << key;
    // No capital letters, apostrophes or dots may remain in the key.
    EXPECT_EQ(key.find_first_of("'.ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos) << key;
    EXPECT_EQ(key.find("  "), std::string::npos) << key;
}

TEST(TorrentFileName, KeepsLettersDigitsAndEightMarks) {
    // Marks outside the allowed set, here ':', '/' and '*', each become '_' before ".torrent" is
    // added.
    EXPECT_EQ(torrent_file_name("Show: Name/Part*1"), "Show_ Name_Part_1.torrent");
    // The eight marks kept are '.', '-', '_', space, '[', ']', '(' and ')'.
    EXPECT_EQ(torrent_file_name("A.b-c_d [e] (f)"), "A.b-c_d [e] (f).torrent");
    // Letters and digits of any script stay.
    EXPECT_EQ(torrent_file_name("Ünïcödé Кино 映画 ٣"), "Ünïcödé Кино 映画 ٣.torrent");
    // Vowel signs and viramas stay; invisible format characters (here a direction override) go.
    EXPECT_EQ(torrent_file_name("हिन्दी: தமிழ்\u202etxt"), "हिन्दी_ தமிழ்_txt.torrent");
    // The literal is split so that "b" is not read as part of the hex escape.
    EXPECT_EQ(torrent_file_name("a\xff"
                                "b"),
              "a_b.torrent");  // an invalid byte is one character
    // An empty name still gives ".torrent".
    EXPECT_EQ(torrent_file_name(""), ".torrent");
    // The stem is capped at 120 characters.
    EXPECT_EQ(torrent_file_name(std::string(200, 'x')), std::string(120, 'x') + ".torrent");
    // Counted in characters, not bytes.
    std::string wide;
    for (int i = 0; i < 130; ++i) wide += "é";
    std::string expect;
    for (int i = 0; i < 120; ++i) expect += "é";
    // 130 two-byte characters are cut to 120 characters, which is 240 bytes.
    EXPECT_EQ(torrent_file_name(wide), expect + ".torrent");
}

TEST(AddTorrentParts, OrderAndOptionalParts) {
    // Renders each part as name=value, or name=<filename> for a file part, so the order and
    // content of parts compare as one vector.
    auto names = [](const AddTorrent& a) {
        std::vector<std::string> out;
        for (const auto& p : add_torrent_parts(a))
            out.push_back(p.name + "=" + (p.filename ? "<" + *p.filename + ">" : p.value));
        return out;
    };
    auto magnet = [](std::optional<double> ratio) {
        AddTorrent a;
        a.magnet = "magnet:?x";
        a.ratio_limit = ratio;
        return a;
    };
    using V = std::vector<std::string>;
    auto plain = magnet(std::nullopt);
    plain.save_path = "";
    plain.category = "";
    // Empty save path and category are left out. paused and stopped are always sent, with the same
    // value.
    EXPECT_EQ(names(plain), (V{"urls=magnet:?x", "paused=false", "stopped=false"}));

    auto full = magnet(1.0);
    full.save_path = "/s";
    full.category = "c";
    full.paused = true;
    // A ratio of 1.0 is written as "1", the shortest decimal form.
    EXPECT_EQ(names(full), (V{"urls=magnet:?x", "savepath=/s", "category=c", "paused=true",
                              "stopped=true", "ratioLimit=1"}));

    AddTorrent file;
    file.torrent_file = "d";
    file.file_name = "f.torrent";
    file.ratio_limit = 2.5;
    EXPECT_EQ(names(file),
              (V{"torrents=<f.torrent>", "paused=false", "stopped=false", "ratioLimit=2.5"}));
    // The file part carries the BitTorrent MIME type.
    EXPECT_EQ(add_torrent_parts(file)[0].content_type, "application/x-bittorrent");

    // A ratio of -1 also adds seedingTimeLimit=0.
    EXPECT_EQ(names(magnet(-1.0)), (V{"urls=magnet:?x", "paused=false", "stopped=false",
                                      "ratioLimit=-1", "seedingTimeLimit=0"}));
}

TEST(ShortestDecimal, Numbers) {
    // Whole numbers lose ".0", negative zero prints as "0", and 0.1 stays "0.1" rather than a long
    // binary expansion.
    for (auto [v, text] : std::vector<std::pair<double, std::string>>{{1.0, "1"},
                                                                      {1.5, "1.5"},
                                                                      {0.0, "0"},
                                                                      {-0.0, "0"},
                                                                      {2.5, "2.5"},
                                                                      {0.1, "0.1"},
                                                                      {10.0, "10"}}) {
        EXPECT_EQ(shortest_decimal(v), text) << v;
    }
}

TEST(ApiVersion, Comparison) {
    // Compared part by part as numbers: 8 < 11, although "8" sorts after "1" as text. A missing
    // part counts as zero, so 2.11 equals 2.11.0.
    EXPECT_LT(compare_api_versions("2.8.19", "2.11"), 0);  // numeric, not text order
    EXPECT_LT(compare_api_versions("2.9", "2.11.0"), 0);
    EXPECT_EQ(compare_api_versions("2.11", "2.11.0"), 0);
    EXPECT_GT(compare_api_versions("2.11.2", "2.11"), 0);
    EXPECT_GT(compare_api_versions("3.0", "2.11"), 0);
}

// Each test gets a new database file in its own temp directory, so rows never carry over between
// tests.
class Ledger : public ::testing::Test {
  protected:
    test::TempDir dir;
    Db db;
    void SetUp() override {
        auto opened = veltrin::test::open_test_db(dir.path() / "veltrin.db");
        // A failed open stops the test here, before any test body uses db.
        ASSERT_TRUE(opened) << opened.error().message();
        db = std::move(*opened);
    }
    // A ledger row as the scheduler leaves it: recorded, then moved to another state.
    void add_row(const std::string& key, const std::string& state) {
        // record_grab stores state "grabbed". The UPDATE then picks that row through
        // last_insert_id, so nothing may insert in between.
        ASSERT_TRUE(record_grab(db, 1, key, std::nullopt, "t", std::nullopt, 0));
        auto st = db.prepare("UPDATE grab_ledger SET state = ?1 WHERE id = ?2");
        ASSERT_TRUE(st);
        st->bind(1, state).bind(2, db.last_insert_id());
        ASSERT_TRUE(st->run());
    }
};

TEST_F(Ledger, RecordGrabWritesOneRow) {
    ASSERT_TRUE(
        record_grab(db, 1700000000, "tv:show:s01e01", 7, "Show.S01E01", std::string("abc"), 123));
    // A negative timestamp is read back as 0, as the second row shows.
    ASSERT_TRUE(record_grab(db, -5, "item:x", std::nullopt, "X", std::nullopt, 0));
    auto st = db.prepare(
        "SELECT content_key, brief_id, title, info_hash, size, state, ts FROM grab_ledger ORDER BY "
        "id");
    ASSERT_TRUE(st);
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(st->col_text(0), "tv:show:s01e01");
    // Absent optionals are stored as NULL and read back as nullopt.
    EXPECT_EQ(st->col_opt_int(1), 7);
    EXPECT_EQ(st->col_text(2), "Show.S01E01");
    EXPECT_EQ(st->col_opt_text(3), "abc");
    EXPECT_EQ(st->col_int(4), 123);
    EXPECT_EQ(st->col_text(5), "grabbed");
    EXPECT_EQ(st->col_int(6), 1700000000);
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(st->col_opt_int(1), std::nullopt);
    EXPECT_EQ(st->col_opt_text(3), std::nullopt);
    EXPECT_EQ(st->col_int(6), 0);
    EXPECT_FALSE(*st->step());
}

TEST_F(Ledger, CountGrabbedIgnoresStalledRows) {
    struct Case {
        std::string key;
        std::vector<std::string> states;
        std::int64_t count;
    };
    // grabbed and completed rows count and stalled ones do not, so "k:mixed" gives 2 from three
    // rows.
    std::vector<Case> cases = {
        {"k:none", {}, 0},
        {"k:stalled", {"stalled"}, 0},
        {"k:completed", {"completed"}, 1},
        {"k:mixed", {"grabbed", "stalled", "completed"}, 2},
    };
    for (const auto& c : cases)
        for (const auto& state : c.states) add_row(c.key, state);
    for (const auto& c : cases) {
        auto n = count_grabbed(db, c.key);
        ASSERT_TRUE(n) << n.error().message();
        EXPECT_EQ(*n, c.count) << c.key;
    }
    // A key is matched exactly, never as a pattern.
    EXPECT_EQ(*count_grabbed(db, "k:%"), 0);
}

TEST(InfoHash, Sha1KnownAnswers) {
    // Writes each digest byte as two lower-case hex digits.
    auto hex = [](std::string_view in) {
        std::string out;
        for (auto b : sha1(in)) out += fmt::format("{:02x}", b);
        return out;
    };
    EXPECT_EQ(hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    // 56 bytes: the length no longer fits the first padded block.
    EXPECT_EQ(hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
    // 1000 bytes span many 64-byte blocks.
    EXPECT_EQ(hex(std::string(1000, 'a')), "291e9a6c66994949b57ba5e650361e98fc36b1ba");
}

TEST(InfoHash, MagnetLinksInHexAndBase32) {
    const std::string hex = "d9d90b14dbbb5b1827d2d70e08c7edae3d5e93b3";
    struct Case {
        std::string magnet;
        std::optional<std::string> hash;
    };
    // Hex in either case, the base32 form, and upper-case keys all give the same lower-case hex
    // hash. The parameter must sit in the query of a magnet URI.
    for (const auto& c : std::vector<Case>{
             {"magnet:?xt=urn:btih:" + hex, hex},
             {"magnet:?dn=x&xt=urn:btih:D9D90B14DBBB5B1827D2D70E08C7EDAE3D5E93B3&tr=u", hex},
             {"magnet:?xt=urn:btih:3HMQWFG3XNNRQJ6S24HARR7NVY6V5E5T", hex},
             {"magnet:?XT=URN:BTIH:3hmqwfg3xnnrqj6s24harr7nvy6v5e5t", hex},
             // A v2-only link, a short hash, a bad digit, no query: nothing.
             {"magnet:?xt=urn:btmh:1220" + std::string(64, 'a'), std::nullopt},
             {"magnet:?xt=urn:btih:abc", std::nullopt},
             {"magnet:?xt=urn:btih:" + std::string(39, 'a') + "g", std::nullopt},
             {"magnet:xt=urn:btih:" + hex, std::nullopt},
             {"http://x/?xt=urn:btih:" + hex, std::nullopt},
         }) {
        EXPECT_EQ(magnet_info_hash(c.magnet), c.hash) << c.magnet;
    }
}

TEST(InfoHash, TorrentFileHashIsTheSha1OfItsInfoDictionary) {
    auto t = test::make_torrent("Some.Release.Name", "content bytes");
    // make_torrent returns the bytes together with the hash they should give.
    EXPECT_EQ(torrent_info_hash(t.bytes), t.info_hash);
    // Keys before "info" of every kind are walked over.
    std::string info =
        "d6:lengthi3e4:name1:x12:piece lengthi16384e6:pieces20:" + std::string(20, 'p') + "e";
    std::string wrapped = "d3:agei-5e4:listli1e2:abd1:kl1:veee4:info" + info + "e";
    // The expected digest is taken over the info bytes exactly as written, so the result must hash
    // that raw span and not a re-encoding of it.
    auto digest = sha1(info);
    std::string expect;
    for (auto b : digest) expect += fmt::format("{:02x}", b);
    EXPECT_EQ(torrent_info_hash(wrapped), expect);
}

TEST(InfoHash, HostileTorrentBytesGiveNoHash) {
    // 100000 nested lists; this input too must give nullopt.
    std::string deep = "d4:info" + std::string(100000, 'l') + std::string(100000, 'e') + "e";
    for (const std::string& bytes : {
             std::string(),
             std::string("d"),
             std::string("d4:info"),
             std::string("d4:infod1:ai1e"),         // cut short
             std::string("d4:info99999999999:xe"),  // a length past the end
             std::string("d4:info99999999999999999999999:e"),
             std::string("d4:infoi1ee"),       // info is not a dictionary
             std::string("d4:infod1:ai-ee"),   // an integer without digits
             std::string("d3:foo3:bare"),      // no info at all
             std::string("l4:infod1:ai1eee"),  // not a dictionary
             deep,
         }) {
        // Only the first 40 bytes go into the failure message, which keeps it short for the large
        // inputs.
        EXPECT_EQ(torrent_info_hash(bytes), std::nullopt) << bytes.substr(0, 40);
    }
}

TEST(LedgerIds, JoinAndSplit) {
    // An empty list joins to an empty string.
    EXPECT_EQ(join_ids({}), "");
    EXPECT_EQ(join_ids({5, 17, 900000000001}), "5,17,900000000001");
    EXPECT_EQ(split_ids("5,17,900000000001"), (std::vector<std::int64_t>{5, 17, 900000000001}));
    EXPECT_EQ(split_ids(""), std::vector<std::int64_t>{});
    // split_ids skips empty fields, non-numbers and negatives, keeping 1 and 3.
    EXPECT_EQ(split_ids("1,,x,-2,3"), (std::vector<std::int64_t>{1, 3}));
}

TEST_F(Ledger, SendingRowsCountAndAlreadyHaveReadsHashTitleAndQbit) {
    LedgerEntry e;
    e.source = "search";
    e.content_key = "tv:long show:s01e01";
    e.title = "Long.Show.S01E01." + std::string(150, 'x') + ".1080p-GRP";
    e.info_hash = "d9d90b14dbbb5b1827d2d70e08c7edae3d5e93b3";
    e.size = 4'000'000'000;
    e.episode_ids = {11, 12};
    // Inserted at timestamp 10 in state "sending".
    auto id = insert_ledger_row(db, 10, e, "sending");
    ASSERT_TRUE(id) << id.error().message();
    // A row still on its way counts as grabbed.
    EXPECT_EQ(*count_grabbed(db, e.content_key), 1);  // on its way counts
    auto rows = ledger_rows(db, "sending");
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    // A title of over 150 characters is stored whole.
    EXPECT_EQ((*rows)[0].title, e.title);  // the whole name, not cut
    EXPECT_EQ((*rows)[0].source, "search");
    EXPECT_EQ((*rows)[0].episode_ids, e.episode_ids);

    const std::optional<HeldTorrents> none;
    // Another content key, the same release by hash (any case) or by its full title.
    EXPECT_TRUE(*already_have(db, none, "item:other",
                              std::string("D9D90B14DBBB5B1827D2D70E08C7EDAE3D5E93B3"), "x"));
    // The ledger is matched by hash in either case or by the exact title, whatever the content
    // key.
    EXPECT_TRUE(*already_have(db, none, "item:other", std::nullopt, e.title));
    EXPECT_FALSE(*already_have(db, none, "item:other", std::nullopt, "Other.Title"));
    // What qBittorrent holds counts, by hash or by normalised name, whoever sent it.
    QbitTorrent t;
    t.hash = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
    t.name = "Not In.The Ledger [x]";
    const std::optional<HeldTorrents> held = held_from({t});
    // A held torrent matches by hash in either case, even with no ledger row.
    EXPECT_TRUE(*already_have(db, held, "item:n", std::string(40, 'a'), "zzz"));
    // By name, the held torrent matches this lower-cased form with the punctuation removed.
    EXPECT_TRUE(*already_have(db, held, "item:n", std::nullopt, "not in the ledger x "));
    // Without the "x" the name no longer matches.
    EXPECT_FALSE(*already_have(db, held, "item:n", std::nullopt, "Not In The Ledger"));
}

}  // namespace
