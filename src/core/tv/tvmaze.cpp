/*
 * Decodes TVmaze answers into TvmShow and TvmEpisode values, fetches them over HTTP and parses
 * episode air times as strict RFC 3339. Each request goes through get, which joins the base
 * address and path, attaches the cancel token and turns a send failure or a response that is not
 * ok into an error concerning TVmaze. The body then passes to decode_tvmaze_show or
 * decode_tvmaze_search, which walk the JSON with FieldReader and clip text members as they read
 * them, so every TvmShow leaving this file already keeps the length limits. A member of the wrong
 * type fails the whole answer through TRY rather than dropping just that member.
 */
#include "core/tv/tvmaze.h"

#include <fmt/format.h>

#include <cstdlib>

#include "core/base/json.h"
#include "core/base/text.h"
#include "core/net/service.h"
#include "core/net/url.h"

namespace veltrin {

namespace {

using Fields = FieldReader<Json>;

// What the client's calls fail with concerns TVmaze: the transport, refusals and answers that do
// not decode.
constexpr auto kTvmaze = AppError::Service::Tvmaze;

// Outside text is kept to a sane length as it is decoded, cut on a character boundary so that
// it stays valid UTF-8. An address or an identifier that long is dropped instead: cut, it would
// name something else.
constexpr std::size_t kNameChars = 200;  // show, episode and network names
constexpr std::size_t kWordChars = 40;   // status, episode type, genre, dates
constexpr std::size_t kSummaryChars = 4000;
constexpr std::size_t kMaxGenres = 20;
constexpr std::size_t kAddressBytes = 2048;  // image addresses
constexpr std::size_t kIdBytes = 40;         // IMDb ids

// Returns text of at most `chars` characters: with a limit of 40, a 39-byte status comes back as
// is, while a 50-byte one is cut to its first 40 characters by truncate_chars.
std::string clipped(std::string text, std::size_t chars) {
    if (text.size() <= chars) return text;  // fewer bytes than allowed characters
    return truncate_chars(text, chars);
}

// An absent value stays absent; only a present one is clipped.
std::optional<std::string> clipped(std::optional<std::string> text, std::size_t chars) {
    if (!text) return text;
    return clipped(std::move(*text), chars);
}

// Unlike clipped, a value over the limit becomes absent rather than shortened, and the limit
// counts bytes, not characters.
std::optional<std::string> unless_longer(std::optional<std::string> text, std::size_t bytes) {
    if (text && text->size() > bytes) return std::nullopt;
    return text;
}

// Builds the JSON error for a value that should be an object, naming what was expected and
// describing what came instead.
AppError not_object(std::string_view what, const Json& j) {
    return AppError::json(fmt::format("{} is {}, expected an object", what, describe_json(j)));
}

// A list member: missing is an empty list, null is a wrong type.
Result<const Json*> list_member(const Json& obj, const char* key) {
    auto it = obj.find(key);
    // A null pointer tells the caller to skip the member, so a missing list decodes as an empty
    // one.
    if (it == obj.end()) return static_cast<const Json*>(nullptr);
    if (!it->is_array()) return fail(Fields(obj).type_error(key, *it, "a sequence"));
    return &*it;
}

// An optional object member: missing and null are absent, anything but an object is wrong.
Result<const Json*> object_member(const Json& obj, const char* key) {
    return Fields(obj).object(key);
}

// The name is required: a network or web channel object without one fails the whole show.
Result<TvmNetwork> network_from(const Json& j) {
    TvmNetwork n;
    n.name = clipped(TRY(Fields(j).req<std::string>("name")), kNameChars);
    return n;
}

Result<TvmImage> image_from(const Json& j) {
    Fields f(j);
    TvmImage i;
    // An over-long address is dropped on its own, leaving the other image member usable.
    i.medium = unless_longer(TRY(f.opt<std::string>("medium")), kAddressBytes);
    i.original = unless_longer(TRY(f.opt<std::string>("original")), kAddressBytes);
    return i;
}

Result<TvmExternals> externals_from(const Json& j) {
    Fields f(j);
    TvmExternals e;
    e.imdb = unless_longer(TRY(f.opt<std::string>("imdb")), kIdBytes);
    e.thetvdb = TRY(f.opt<std::int64_t>("thetvdb"));
    return e;
}

Result<TvmEpisode> episode_from(const Json& j) {
    // Episodes are checked to be objects here because the caller passes list items on without
    // looking at them.
    if (!j.is_object()) return fail(not_object("episode", j));
    Fields f(j);
    TvmEpisode e;
    e.id = TRY(f.req<std::int64_t>("id"));
    // Season is required while number may be absent, so specials without a number still decode.
    e.season = TRY(f.req<std::int32_t>("season"));
    e.number = TRY(f.opt<std::int32_t>("number"));
    e.name = clipped(TRY(f.opt<std::string>("name")), kNameChars);
    e.airstamp = clipped(TRY(f.opt<std::string>("airstamp")), kWordChars);
    e.type = clipped(TRY(f.opt<std::string>("type")), kWordChars);
    return e;
}

Result<TvmShow> show_from(const Json& j) {
    if (!j.is_object()) return fail(not_object("show", j));
    Fields f(j);
    TvmShow s;
    s.id = TRY(f.req<std::int64_t>("id"));
    s.name = clipped(TRY(f.req<std::string>("name")), kNameChars);
    s.status = clipped(TRY(f.req<std::string>("status")), kWordChars);
    s.premiered = clipped(TRY(f.opt<std::string>("premiered")), kWordChars);
    s.ended = clipped(TRY(f.opt<std::string>("ended")), kWordChars);
    // Every genre is type-checked, even past the twentieth, but only the first kMaxGenres are
    // kept; a non-string genre anywhere fails the show.
    if (auto* genres = TRY(list_member(j, "genres"))) {
        for (const auto& g : *genres) {
            if (!g.is_string()) return fail(f.type_error("genres", g, "a string"));
            if (s.genres.size() < kMaxGenres)
                s.genres.push_back(clipped(g.get<std::string>(), kWordChars));
        }
    }
    // network and webChannel share one decoder; a member that is present but not an object fails
    // the show through TRY.
    if (auto* n = TRY(object_member(j, "network"))) s.network = TRY(network_from(*n));
    if (auto* n = TRY(object_member(j, "webChannel"))) s.webChannel = TRY(network_from(*n));
    if (auto* i = TRY(object_member(j, "image"))) s.image = TRY(image_from(*i));
    if (auto* e = TRY(object_member(j, "externals"))) s.externals = TRY(externals_from(*e));
    s.summary = clipped(TRY(f.opt<std::string>("summary")), kSummaryChars);
    // An _embedded object without an episodes list still sets _embedded, holding an empty list.
    if (auto* emb = TRY(object_member(j, "_embedded"))) {
        TvmEmbedded embedded;
        if (auto* eps = TRY(list_member(*emb, "episodes"))) {
            embedded.episodes.reserve(eps->size());
            // One malformed episode fails the whole show, not just that episode.
            for (const auto& e : *eps) embedded.episodes.push_back(TRY(episode_from(e)));
        }
        s._embedded = std::move(embedded);
    }
    return s;
}

}  // namespace

std::optional<std::string> TvmShow::poster_url() const {
    if (!image) return std::nullopt;
    // The medium image is preferred; when it is missing or was dropped as too long, the original
    // is returned, which may also be absent.
    return image->medium ? image->medium : image->original;
}

std::optional<std::string> TvmShow::network_name() const {
    if (network) return network->name;
    if (webChannel) return webChannel->name;
    return std::nullopt;
}

std::optional<std::string> TvmShow::imdb_id() const {
    return externals ? externals->imdb : std::nullopt;
}

const std::vector<TvmEpisode>& TvmShow::episodes() const {
    // A static empty list lets the method return a reference even when nothing is embedded.
    static const std::vector<TvmEpisode> none;
    return _embedded ? _embedded->episodes : none;
}

Result<TvmShow> decode_tvmaze_show(std::string_view text) {
    return show_from(TRY(parse_json<Json>(text)));
}

Result<std::vector<TvmShow>> decode_tvmaze_search(std::string_view text) {
    auto j = TRY(parse_json<Json>(text));
    if (!j.is_array())
        return fail(AppError::json(fmt::format("{}, expected a sequence", describe_json(j))));
    std::vector<TvmShow> out;
    out.reserve(j.size());
    // A hit that is not an object, or whose show is missing or null, fails the whole search rather
    // than being skipped.
    for (const auto& hit : j) {
        if (!hit.is_object()) return fail(not_object("search hit", hit));
        auto it = hit.find("show");
        if (it == hit.end() || it->is_null()) return fail(Fields(hit).missing("show"));
        out.push_back(TRY(show_from(*it)));
    }
    return out;
}

std::string tvmaze_base_url() {
    const char* env = std::getenv(kTvmazeUrlEnv);
    std::string base = env && *env ? env : kTvmazeBaseUrl;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

// The base is trimmed again here because a caller may pass its own address instead of
// tvmaze_base_url().
TvmazeClient::TvmazeClient(HttpClient http, std::string base_url, CancelToken cancel)
    : http_(std::move(http)), base_(std::move(base_url)), cancel_(std::move(cancel)) {
    while (!base_.empty() && base_.back() == '/') base_.pop_back();
}

// The body is made valid UTF-8 before being cut to 200 characters, so a binary or malformed answer
// still gives a readable message.
AppError tvmaze_refusal(long status, std::string_view body) {
    return concerning(kTvmaze, AppError::other(fmt::format("TVmaze error {}: {}", status,
                                                           truncate_chars(utf8_lossy(body), 200))));
}

Result<std::string> TvmazeClient::get(std::string_view path, KeyValues query) const {
    HttpRequest req;
    req.url = join_url(base_, path);
    req.query = std::move(query);
    req.cancel = cancel_;
    // A failure of send is tagged as concerning TVmaze before it is returned.
    auto res = TRY(concerning(kTvmaze, http_.send(req)));
    // Only a response that counts as ok hands its body on; otherwise its status and body become
    // the refusal error.
    if (!res.ok()) return fail(tvmaze_refusal(res.status, res.body));
    return std::move(res.body);
}

Result<std::vector<TvmShow>> TvmazeClient::search_shows(const std::string& query) const {
    auto body = TRY(get("/search/shows", {{"q", query}}));
    // Decoding errors are tagged too, so every failure of this call concerns TVmaze.
    return concerning(kTvmaze, decoded(decode_tvmaze_search(body)));
}

Result<TvmShow> TvmazeClient::fetch_show(std::int64_t id) const {
    auto body = TRY(get(fmt::format("/shows/{}", id), {{"embed", "episodes"}}));
    return concerning(kTvmaze, decoded(decode_tvmaze_show(body)));
}

namespace {

// Reads exactly n decimal digits at pos into out; false when the text is too short or holds any
// other character, so signs and spaces are refused. For "2024" at 0 with n 4, out becomes 2024.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Months are counted from March so February's leap day falls at the end of the shifted year.
    // For 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 + 135080
    // - 719468 is 0.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool leap(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

}  // namespace

std::optional<std::int64_t> parse_rfc3339(std::string_view s) {
    int y, mo, d, h, mi, sec;
    // Every index up to 19 relies on the text having at least 20 characters, the length of
    // "YYYY-MM-DDTHH:MM:SSZ"; a lowercase t or a space may also separate date and time.
    if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) ||
        s[7] != '-' || !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
        !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' ||
        !digits(s, 17, 2, sec))
        return std::nullopt;
    static const int month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (mo < 1 || mo > 12 || d < 1) return std::nullopt;
    // February gets its 29th day only in a leap year, so "2023-02-29" is refused while
    // "2024-02-29" passes.
    if (d > month_days[mo - 1] + (mo == 2 && leap(y) ? 1 : 0)) return std::nullopt;
    // Seconds up to 60 are accepted for a leap second.
    if (h > 23 || mi > 59 || sec > 60) return std::nullopt;
    std::size_t pos = 19;
    // A fraction needs at least one digit and is skipped, so results are whole seconds.
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        std::size_t start = pos;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
        if (pos == start) return std::nullopt;
    }
    // A zone is required: text that ends after the seconds or the fraction is refused.
    if (pos >= s.size()) return std::nullopt;
    std::int64_t offset = 0;
    if (s[pos] == 'Z' || s[pos] == 'z') {
        ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
        int oh, om;
        // The offset must be exactly ±HH:MM, with hours up to 23 and minutes up to 59.
        if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
            !digits(s, pos + 4, 2, om) || oh > 23 || om > 59)
            return std::nullopt;
        // East of UTC is positive and is subtracted below: "2024-03-01T01:00:00+01:00" gives
        // offset 3600 and the same result as "2024-03-01T00:00:00Z".
        offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return std::nullopt;
    }
    // Anything after the zone, even a space, rejects the text.
    if (pos != s.size()) return std::nullopt;
    // A leap second reads as the next second.
    return days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 +
           h * 3600 + mi * 60 + sec - offset;
}

}  // namespace veltrin
