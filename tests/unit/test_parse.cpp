/*
 * Pins down `parse_release`, which turns a release name into a `ParsedRelease` record. The record
 * holds quality values from its tables, season and episode numbers, a year, a group, proper,
 * repack and pack flags, and a clean title. Whole-record cases are printed through `PrintTo` as
 * compact JSON, so a failure shows every field. The other tests check one field through a member
 * pointer, using `Text` for string fields. Together the cases fix which table row wins, where
 * separators are needed, and what counts as a word start. They also show that any bytes, at any
 * length, yield a record.
 */
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/search/parse.h"

namespace veltrin {
// Readable failure output for whole records.
void PrintTo(const ParsedRelease& p, std::ostream* os) {
    *os << compact(to_json(p));
}
}  // namespace veltrin

namespace {

using veltrin::parse_release;
using veltrin::ParsedRelease;
using Text = std::optional<std::string> ParsedRelease::*;
using Num = std::optional<std::int32_t> ParsedRelease::*;

constexpr auto none = std::nullopt;

// Builds a whole expected record in one call, so each whole-record case reads as a single line.
ParsedRelease record(std::optional<std::string> resolution, std::optional<std::string> source,
                     std::optional<std::string> codec, std::optional<std::string> audio,
                     std::optional<std::string> hdr, std::optional<std::string> group,
                     std::optional<int> season, std::optional<int> episode, std::optional<int> year,
                     bool proper, bool pack, std::string title) {
    return {resolution, source,  codec, audio,  hdr,  group,
            season,     episode, year,  proper, pack, std::move(title)};
}

// "Show Name 3x07 720p HDTV" keeps "3x07" in its title, because the title is cut at the first
// quality marker, not at the x form. "2001 A Space Odyssey 1968" takes 2001, the first valid year.
TEST(ParseRelease, WholeRecords) {
    struct Case {
        std::string name;
        ParsedRelease want;
    };
    const std::vector<Case> cases = {
        {"Show.Name.S01E02.1080p.WEB-DL.DDP5.1.H.264-GRP",
         record("1080p", "WEB-DL", "x264", "DDP", none, "GRP", 1, 2, none, false, false,
                "Show Name")},
        {"Movie.Title.2019.2160p.UHD.BluRay.REMUX.HDR.HEVC.Atmos-GRP",
         record("2160p", "Remux", "x265", "Atmos", "HDR", "GRP", none, none, 2019, false, false,
                "Movie Title")},
        {"Show.Name.S02.1080p.BluRay.x264-GRP", record("1080p", "BluRay", "x264", none, none, "GRP",
                                                       2, none, none, false, true, "Show Name")},
        {"Show Name 3x07 720p HDTV", record("720p", "HDTV", none, none, none, none, 3, 7, none,
                                            false, false, "Show Name 3x07")},
        {"2001 A Space Odyssey 1968 1080p",
         record("1080p", none, none, none, none, none, none, none, 2001, false, false,
                "2001 A Space Odyssey 1968")},
        {"Show_Name_S03E10_PROPER_720p_HDTV_x264-Crew[eztv]",
         record("720p", "HDTV", "x264", none, none, "Crew", 3, 10, none, true, false, "Show Name")},
        {"", record(none, none, none, none, none, none, none, none, none, false, false, "")},
        {"Title",
         record(none, none, none, none, none, none, none, none, none, false, false, "Title")},
    };
    // Whole records are compared, so any field that differs fails the case.
    for (const auto& c : cases) EXPECT_EQ(parse_release(c.name), c.want) << c.name;
}

// Every row of every quality table, written in lower case with "." for spaces to show the
// match is case-insensitive and sees the normalised name.
TEST(ParseRelease, EachQualityRowGivesItsCanonicalValue) {
    struct Row {
        std::string pattern;
        Text field;
        std::string value;
    };
    const Text res = &ParsedRelease::resolution, src = &ParsedRelease::source,
               codec = &ParsedRelease::codec, audio = &ParsedRelease::audio,
               hdr = &ParsedRelease::hdr;
    const std::vector<Row> rows = {
        {"2160P", res, "2160p"},     {"4K", res, "2160p"},         {"UHD", res, "2160p"},
        {"1080P", res, "1080p"},     {"1080I", res, "1080p"},      {"720P", res, "720p"},
        {"576P", res, "576p"},       {"480P", res, "480p"},

        {"REMUX", src, "Remux"},     {"BLURAY", src, "BluRay"},    {"BLU-RAY", src, "BluRay"},
        {"BDRIP", src, "BluRay"},    {"BRRIP", src, "BluRay"},     {"WEB-DL", src, "WEB-DL"},
        {"WEBDL", src, "WEB-DL"},    {"WEBRIP", src, "WEBRip"},    {"WEB RIP", src, "WEBRip"},
        {" WEB ", src, "WEB-DL"},    {"HDTV", src, "HDTV"},        {"PDTV", src, "HDTV"},
        {"SDTV", src, "HDTV"},       {"DVDRIP", src, "DVD"},       {"DVD5", src, "DVD"},
        {"DVD9", src, "DVD"},        {"DVDR", src, "DVD"},         {"HDCAM", src, "CAM"},
        {"CAMRIP", src, "CAM"},      {" CAM ", src, "CAM"},        {"TELESYNC", src, "TS"},
        {" HDTS", src, "TS"},        {" TS ", src, "TS"},          {"TELECINE", src, "TC"},
        {"SCREENER", src, "SCR"},    {"DVDSCR", src, "SCR"},

        {"X265", codec, "x265"},     {"H265", codec, "x265"},      {"H 265", codec, "x265"},
        {"HEVC", codec, "x265"},     {"AV1", codec, "AV1"},        {"X264", codec, "x264"},
        {"H264", codec, "x264"},     {"H 264", codec, "x264"},     {"AVC", codec, "x264"},
        {"XVID", codec, "XviD"},     {"DIVX", codec, "XviD"},

        {"ATMOS", audio, "Atmos"},   {"TRUEHD", audio, "TrueHD"},  {"DTS-HD", audio, "DTS-HD"},
        {"DTS HD", audio, "DTS-HD"}, {"DTS-X", audio, "DTS:X"},    {"DTSX", audio, "DTS:X"},
        {"DTS", audio, "DTS"},       {"DDP", audio, "DDP"},        {"DD+", audio, "DDP"},
        {"EAC3", audio, "DDP"},      {"E-AC3", audio, "DDP"},      {"E-AC-3", audio, "DDP"},
        {"DD5", audio, "DD"},        {"DD2", audio, "DD"},         {"AC3", audio, "DD"},
        {"AC-3", audio, "DD"},       {"FLAC", audio, "FLAC"},      {"AAC", audio, "AAC"},
        {"OPUS", audio, "Opus"},     {"MP3", audio, "MP3"},

        {"DOLBY VISION", hdr, "DV"}, {" DV ", hdr, "DV"},          {"DOVI", hdr, "DV"},
        {"HDR10+", hdr, "HDR10+"},   {"HDR10PLUS", hdr, "HDR10+"}, {"HDR10", hdr, "HDR"},
        {" HDR ", hdr, "HDR"},       {"HLG", hdr, "HDR"},
    };
    // Each pattern is lower-cased and has its spaces turned into dots. " WEB " becomes
    // "Some.Title.web.Zq": its own spaces supply the separators, so no extra dot is added on that
    // side. "BLU-RAY" becomes "Some.Title.blu-ray.Zq". The "Zq" tail keeps the pattern away from
    // the end of the name.
    for (const auto& r : rows) {
        std::string written;
        for (char c : r.pattern)
            written += c == ' ' ? '.' : static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        const std::string name = "Some.Title" + (r.pattern.front() == ' ' ? "" : std::string(".")) +
                                 written + (r.pattern.back() == ' ' ? "" : ".") + "Zq";
        // The member pointer picks the one field this row is about.
        EXPECT_EQ(parse_release(name).*r.field, r.value) << name;
    }
}

// When several rows of one table match, the earlier row wins, whatever its place in the name.
// "Movie.720p.1080p" gives 1080p. "Movie.WEB.RIP.x" matches both WEB RIP and " WEB ", and WEBRip
// wins.
TEST(ParseRelease, TableOrderNotPositionDecides) {
    struct Case {
        std::string name;
        Text field;
        std::optional<std::string> want;
    };
    const std::vector<Case> cases = {
        {"Movie.720p.1080p", &ParsedRelease::resolution, "1080p"},
        {"Movie.4K.2160p", &ParsedRelease::resolution, "2160p"},
        {"Movie.BluRay.REMUX", &ParsedRelease::source, "Remux"},
        {"Movie.HDTV.WEB-DL", &ParsedRelease::source, "WEB-DL"},
        {"Movie.WEB.RIP.x", &ParsedRelease::source, "WEBRip"},  // also holds " WEB "
        {"Movie.DVDRip.BRRip", &ParsedRelease::source, "BluRay"},
        {"Movie.x264.HEVC", &ParsedRelease::codec, "x265"},
        {"Movie.AVC.AV1", &ParsedRelease::codec, "AV1"},
        {"Movie.TrueHD.Atmos", &ParsedRelease::audio, "Atmos"},
        {"Movie.DTS-HD.MA", &ParsedRelease::audio, "DTS-HD"},
        {"Movie.EAC3", &ParsedRelease::audio, "DDP"},
        {"Movie.E-AC-3", &ParsedRelease::audio, "DDP"},
        {"Movie.AAC.FLAC", &ParsedRelease::audio, "FLAC"},
        {"Movie.HDR10+.DV.x", &ParsedRelease::hdr, "DV"},
        {"Movie.HDR10.HDR10Plus", &ParsedRelease::hdr, "HDR10+"},
        {"Movie.HLG.HDR.x", &ParsedRelease::hdr, "HDR"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_release(c.name).*c.field, c.want) << c.name;
}

// Patterns that begin or end with a space need a separator there: never at the name's ends.
TEST(ParseRelease, SpacedPatternsNeedSeparators) {
    struct Case {
        std::string name;
        Text field;
        std::optional<std::string> want;
    };
    // A dot, space or underscore counts as a separator, but a hyphen does not, so "Movie-WEB-x"
    // finds no source while "Movie_HDTS" finds TS. Nothing counts as a separator at either end of
    // the name, as "Movie.HDR" shows.
    const std::vector<Case> cases = {
        {"WEB.Movie", &ParsedRelease::source, none},
        {"Movie.WEB", &ParsedRelease::source, none},
        {"Movie-WEB-x", &ParsedRelease::source, none},
        {"Movie WEB x", &ParsedRelease::source, "WEB-DL"},
        {"Movie.TS", &ParsedRelease::source, none},
        {"HDTS.Movie", &ParsedRelease::source, none},
        {"Movie_HDTS", &ParsedRelease::source, "TS"},
        {"Movie.CAM", &ParsedRelease::source, none},
        {"Movie.DV", &ParsedRelease::hdr, none},
        {"Movie.HDR", &ParsedRelease::hdr, none},
        {"Movie.HDR.x", &ParsedRelease::hdr, "HDR"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_release(c.name).*c.field, c.want) << c.name;
}

TEST(ParseRelease, Proper) {
    // PROPER, REPACK and RERIP all set the proper flag, in any case. Misspellings such as PROPR
    // and REPAK set nothing.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"Name.PROPER.720p", true}, {"Name.REPACK.720p", true}, {"Name.RERIP", true},
        {"name.proper", true},      {"Name.720p.HDTV", false},  {"Name.PROPR.REPAK", false},
    };
    for (const auto& [name, want] : cases) EXPECT_EQ(parse_release(name).proper, want) << name;
    // A repack is told apart from a proper.
    const std::vector<std::pair<std::string, bool>> repacks = {
        {"Name.PROPER.720p", false}, {"Name.REPACK.720p", true}, {"Name.RERIP", true},
        {"name.repack", true},       {"Name.720p.HDTV", false},  {"Name.REPAK", false},
    };
    for (const auto& [name, want] : repacks) EXPECT_EQ(parse_release(name).repack, want) << name;
}

struct Numbering {
    std::string name;
    std::optional<int> season;
    std::optional<int> episode;
    bool pack;
};

// Checks season, episode and the pack flag together, since a missing episode number turns the same
// name into a pack.
void expect_numbering(const std::vector<Numbering>& cases) {
    for (const auto& c : cases) {
        const auto p = parse_release(c.name);
        EXPECT_EQ(p.season, c.season) << c.name;
        EXPECT_EQ(p.episode, c.episode) << c.name;
        EXPECT_EQ(p.seasonPack, c.pack) << c.name;
    }
}

TEST(ParseRelease, SeasonEpisodeSForm) {
    // At most two season digits and three episode digits are read, so "S123" gives season 12. A
    // season found with no episode digits directly after it gives a pack. Only the first marker
    // counts.
    expect_numbering({
        {"Show.S01E02.720p", 1, 2, false},
        {"show.s1e2.720p", 1, 2, false},
        {"S05E06.Show", 5, 6, false},
        {"Show.[S01E05]", 1, 5, false},
        {"Show.S01E1234.x", 1, 123, false},  // at most three episode digits
        {"Show.S123", 12, none, true},       // third digit ends the season, not "E"
        {"Show.S01E", 1, none, true},        // nothing after the "E"
        {"Show.S01Ex", 1, none, true},       // no digit after the "E"
        {"Show.S01.E02", 1, none, true},     // "E" must follow the season digits directly
        {"Show.S02.Complete", 2, none, true},
        {"Show.S07", 7, none, true},
        {"Show.S1", none, none, false},  // too near the end to be looked at
        {"Show.S01E02.S03E04", 1, 2, false},
    });
}

// An "S" inside a word is not a season marker: "DTS5.1" stays a movie, and the scan goes on to a
// real marker after it.
TEST(ParseRelease, SeasonMarkerNeedsWordStart) {
    // "ShowS01E02" finds nothing, because its S follows a letter. In "Show.DTS5.1.S02E03", the
    // scan passes over the S inside "DTS" and finds the real marker after it.
    expect_numbering({
        {"Movie.2019.1080p.BluRay.DTS5.1.x264-GRP", none, none, false},
        {"Movie.PS3.Edition", none, none, false},
        {"ShowS01E02", none, none, false},
        {"Show.DTS5.1.S02E03", 2, 3, false},
        {"Show-S02E03", 2, 3, false},
        {"(S02E03)", 2, 3, false},
    });
}

TEST(ParseRelease, SeasonEpisodeXForm) {
    // The season digit must start a word and be a single digit, so "12x05" and "1280x720" give
    // nothing. The whole run of episode digits is read, and a run too large for the episode field
    // leaves only the season, as a pack. The x form is used only when the S form finds no season.
    expect_numbering({
        {"Show Name 3x07 720p HDTV", 3, 7, false},
        {"Show.3X12.x", 3, 12, false},
        {"Show.1x001234", 1, 1234, false},  // the whole run of episode digits
        {"Show 3x7", 3, 7, false},          // episode digit is the last character
        {"3x7", 3, 7, false},
        {"Show.12x05", none, none, false},  // the season digit must start a word
        {"Show.a3x07", none, none, false},
        {"Movie.1280x720", none, none, false},
        {"Show 3x", none, none, false},
        {"Show.4x99999999999", 4, none, true},  // episode out of range
        {"Show.S02.3x07", 2, none, true},       // the S form wins when it finds a season
    });
}

TEST(ParseRelease, SeasonPackWords) {
    // A pack word sets the pack flag even when a full season and episode are also found.
    expect_numbering({
        {"Show.COMPLETE.720p", none, none, true},
        {"Show.Season.Pack.720p", none, none, true},
        {"Show.complete.series.S01E01", 1, 1, true},
        {"Movie.2019.1080p.BluRay", none, none, false},
    });
}

TEST(ParseRelease, Year) {
    // A year is four digits from 1930 to 2030, with no letter or digit on either side. The first
    // window in range wins, so "1999-2001" gives 1999. Windows out of range are skipped, so
    // "3000.1995" gives 1995.
    const std::vector<std::pair<std::string, std::optional<int>>> cases = {
        {"Movie.2019.1080p", 2019},
        {"Movie (2010) 720p", 2010},
        {"Movie.1930", 1930},
        {"Movie.2030", 2030},
        {"Movie.1929.x", none},
        {"Movie.2031.x", none},
        {"Movie.1080p", none},
        {"Movie.12019.x", none},
        {"Movie.2019x", none},
        {"Movie.x2019", none},
        {"Movie.1999-2001", 1999},
        {"Movie.3000.1995", 1995},  // out-of-range windows are passed over
        {"2001.A.Space.Odyssey.1968", 2001},
        {"Movie.201", none},
    };
    for (const auto& [name, want] : cases) EXPECT_EQ(parse_release(name).year, want) << name;
}

TEST(ParseRelease, Group) {
    // The group is what follows the last hyphen, after trailing bracketed tags, dots and white
    // space are trimmed. It must be 1 to 20 ASCII letters or digits, not all digits. A hyphen
    // inside a quality name counts too, so "WEB-DL" gives "DL". Anything left after the group, as
    // in ".mkv", or any other character, gives no group.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"Show.S01E02.x264-GRP", "GRP"},
        {"Show.S01E02.x264-GRP[rarbg]", "GRP"},
        {"Show.S01E02.x264-GRP [eztv] ", "GRP"},
        {"Show.S01E02.x264-GRP.", "GRP"},
        {"Show.S01E02.x264-GRP\u00a0", "GRP"},  // Unicode white space is trimmed
        {"Show.S01E02.x264-Grp2", "Grp2"},
        {"Show.S01E02.WEB-DL", "DL"},
        {"Show S01E02 WEB-DL x264", none},
        {"Show.S01E02.x264-GRP.mkv", none},
        {"Show.S01E02.x264-12345", none},
        {"Show.S01E02.x264-", none},
        {"Show.S01E02.x264-[eztv]", none},
        {"Show.S01E02.x264-GR!P", none},
        {"Show.S01E02.x264-Gr\u00fcp", none},
        {"Show.x264-ABCDEFGHIJKLMNOPQRST", "ABCDEFGHIJKLMNOPQRST"},
        {"Show.x264-ABCDEFGHIJKLMNOPQRSTU", none},
        {"Show.S01E02.x264", none},
    };
    for (const auto& [name, want] : cases) EXPECT_EQ(parse_release(name).group, want) << name;
}

TEST(ParseRelease, CleanTitle) {
    // The title is the normalised name cut before its first marker, with separators made spaces
    // and white space trimmed. "S3" cuts the title, but "S4" does not. When nothing comes before
    // the marker, the whole name is kept, trimmed.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"the.show.s01e01.720p", "the show"},
        {"Show.Name.-.S01E02", "Show Name"},
        {"Show Name Season 2 Complete", "Show Name"},
        {"Show.Name.Complete.Series", "Show Name"},
        {"Show.Name.S3.x", "Show Name"},       // " S3" covers S30 to S39 too
        {"Show.Name.S4.x", "Show Name S4 x"},  // no marker for S4x
        {"Movie.Name.(2019).1080p", "Movie Name"},
        {"Movie.Name.2019.Remastered.1080p", "Movie Name"},
        {"1999.Movie.1080p", "1999 Movie"},  // a year at the start never cuts
        {"Movie.Title.Hevc.x", "Movie Title"},
        {"Movie.Title.BDRip", "Movie Title"},
        {"Movie Title AV1", "Movie Title"},
        {"[Grp].Movie.Title.720p", "Grp] Movie Title"},
        {"\u3000Movie.Title\u3000.1080p", "Movie Title"},
        {"..720p", "720p"},  // nothing before the marker: the whole name, trimmed
        {"-.1080p", "- 1080p"},
        {" Movie.Title ", "Movie Title"},
    };
    for (const auto& [name, want] : cases) EXPECT_EQ(parse_release(name).cleanTitle, want) << name;
}

// Any bytes make a record: long names, control bytes and broken UTF-8 included.
TEST(ParseRelease, OddInputs) {
    // A 5000-byte title is kept whole, with every other field still found after it.
    const std::string long_title(5000, 'a');
    const auto p = parse_release(long_title + ".S01E02.1080p.WEB-DL-GRP");
    EXPECT_EQ(p.cleanTitle, long_title);
    EXPECT_EQ(p.season, 1);
    EXPECT_EQ(p.episode, 2);
    EXPECT_EQ(p.resolution, "1080p");
    EXPECT_EQ(p.group, "GRP");

    // An embedded NUL byte is kept in the title, and the name is still read past it.
    const std::string with_nul("Movie\0.720p", 11);
    EXPECT_EQ(parse_release(with_nul).resolution, "720p");
    EXPECT_EQ(parse_release(with_nul).cleanTitle, std::string("Movie\0", 6));

    // Broken UTF-8 passes through the title as raw bytes. The trailing byte after the hyphen is
    // not an ASCII letter or digit, so no group is found.
    const auto broken = parse_release("\xff\xfe\xe2\x80.S01.1080p-\xc2");
    EXPECT_EQ(broken.cleanTitle, "\xff\xfe\xe2\x80");
    EXPECT_EQ(broken.season, 1);
    EXPECT_EQ(broken.group, none);

    for (const char* tiny : {"S", "4K", "x", "-", ".", "S1", "1x1", "2019"})
        EXPECT_NO_FATAL_FAILURE(parse_release(tiny)) << tiny;
    // Even a name that is only a marker gives that marker's value.
    EXPECT_EQ(parse_release("4K").resolution, "2160p");
    EXPECT_EQ(parse_release("2019").year, 2019);
    EXPECT_EQ(parse_release("1x1").episode, 1);
}

// The name is read in blocks of eight bytes: every length around the block edges gives the same
// facts.
TEST(ParseRelease, NamesOfEveryLength) {
    // Titles of 1 to 40 bytes put the quality markers at every offset across five eight-byte
    // blocks. At every length, ".S1" stays too near the end to give a season, while ".2x7" still
    // gives episode 7.
    for (std::size_t k = 1; k <= 40; ++k) {
        const std::string title(k, 'q');
        const auto p = parse_release(title + "_720p.x264-Grp");
        EXPECT_EQ(p.cleanTitle, title) << k;
        EXPECT_EQ(p.resolution, "720p") << k;
        EXPECT_EQ(p.codec, "x264") << k;
        EXPECT_EQ(p.group, "Grp") << k;
        const auto tail = parse_release(title + ".S1");
        EXPECT_EQ(tail.cleanTitle, title) << k;
        EXPECT_EQ(tail.season, none) << k;
        EXPECT_EQ(parse_release(title + ".2x7").episode, 7) << k;
    }
}

TEST(ParseRelease, JsonKeysInFieldOrderWithNulls) {
    // Keys come out in field order, and every unset field appears as null instead of being left
    // out.
    const auto j = to_json(parse_release("Show.S02.1080p-GRP"));
    EXPECT_EQ(veltrin::compact(j),
              R"({"resolution":"1080p","source":null,"codec":null,"audio":null,"hdr":null,)"
              R"("group":"GRP","season":2,"episode":null,"year":null,"proper":false,)"
              R"("repack":false,"seasonPack":true,"cleanTitle":"Show"})");
}

}  // namespace
