/*
 * Shared handling of outside services' answers: a status outside 2xx becomes the service's
 * refusal, a body that does not decode becomes the network decode error, and JSON is read either
 * whole (json_answer) or one array element at a time (read_json_array). For the latter, nlohmann's
 * SAX parser feeds ArrayReader. It counts open containers, builds each top-level element into a
 * value of its own and keeps only the element's own members that keep accepts. It hands every
 * finished element to each, and read_json_array turns what the reader recorded into the Result.
 */
#include "core/net/service.h"

#include <fmt/format.h>

#include <optional>
#include <vector>

namespace veltrin {

AppError decode_error(std::string_view detail) {
    return AppError::http(fmt::format("error decoding response body: {}", detail));
}

AppError refusal(AppError::Kind service, const HttpResponse& res) {
    return AppError::make(service, {}, static_cast<std::uint16_t>(res.status),
                          truncate_chars(res.body, 300));
}

// A transport failure passes through unchanged; only an answer that arrived with a status outside
// 200..299 is turned into the refusal.
Result<HttpResponse> accepted(AppError::Kind service, Result<HttpResponse> res) {
    if (res && !res->ok()) return fail(refusal(service, *res));
    return res;
}

// A parse failure becomes the decode error, carrying the parser's own text when not_json is empty
// and not_json otherwise.
template <typename J>
Result<J> json_answer(const HttpResponse& res, std::string_view not_json) {
    auto j = parse_json<J>(res.body);
    if (!j)
        return fail(decode_error(not_json.empty() ? std::string_view(j.error().text) : not_json));
    return j;
}

namespace {

// The events of nlohmann's parser, turned into one element at a time.
class ArrayReader : public nlohmann::json_sax<OJson> {
  public:
    ArrayReader(const std::function<bool(std::string_view)>& keep,
                const std::function<Status(OJson&&)>& each,
                const std::function<AppError(const OJson&)>& not_array)
        : keep_(keep), each_(each), not_array_(not_array) {}

    bool null() override { return scalar(OJson(nullptr)); }
    bool boolean(bool v) override { return scalar(OJson(v)); }
    bool number_integer(number_integer_t v) override { return scalar(OJson(v)); }
    bool number_unsigned(number_unsigned_t v) override { return scalar(OJson(v)); }
    bool number_float(number_float_t v, const string_t&) override { return scalar(OJson(v)); }
    bool string(string_t& v) override { return scalar(OJson(std::move(v))); }
    bool binary(binary_t&) override { return scalar(OJson(nullptr)); }  // not in JSON text

    bool start_object(std::size_t) override { return open(OJson::value_t::object); }
    bool start_array(std::size_t) override { return open(OJson::value_t::array); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    // Only members met with one container on the stack (the element object's own) are filtered; a
    // refused key leaves key_ as it was and marks the value that follows to be skipped.
    bool key(string_t& k) override {
        if (skipping_ > 0 || stack_.empty()) return true;
        // Members of the element itself are kept only when asked for; deeper ones always.
        if (stack_.size() == 1 && !keep_(k))
            skip_next_ = true;
        else
            key_ = std::move(k);
        return true;
    }

    bool parse_error(std::size_t position, const std::string&,
                     const nlohmann::detail::exception& ex) override {
        syntax_ = ex.what();
        syntax_at_ = position;
        return false;
    }

    std::optional<std::string> syntax_;
    std::size_t syntax_at_ = 0;
    std::optional<AppError> refused_;
    ArrayRead read_;

  private:
    bool ignoring() const { return refused_.has_value(); }

    // A scalar at depth 0 is the whole text and not an array; at depth 1 it is an element of its
    // own and goes to each at once; deeper it is placed inside the element being built.
    bool scalar(OJson v) {
        if (ignoring()) return true;
        if (depth_ == 0) {
            refused_ = not_array_(v);
            return true;
        }
        if (skipping_ > 0) return true;
        if (skip_next_) {
            skip_next_ = false;
            return true;
        }
        if (depth_ == 1) return deliver(std::move(v));
        place(std::move(v));
        return true;
    }

    // After a refusal every event still returns true, so the parser reads to the end and a later
    // syntax error wins. Example [{"a":1,"b":[2]}] with keep taking only "a": the object opens
    // element_ at depth 2, 1 is placed under "a", the list under "b" is skipped whole, and closing
    // the object hands on {"a":1}.
    bool open(OJson::value_t type) {
        ++depth_;
        if (ignoring()) return true;
        if (depth_ == 1) {
            if (type != OJson::value_t::array) refused_ = not_array_(OJson(type));
            return true;
        }
        if (skipping_ > 0) {
            ++skipping_;
            return true;
        }
        if (skip_next_) {
            skip_next_ = false;
            skipping_ = 1;
            return true;
        }
        if (depth_ == 2) {
            element_ = OJson(type);
            if (type == OJson::value_t::array)
                skipping_ = 1;  // an element that is a list is refused whatever it holds
            else
                stack_.push_back(&element_);
            return true;
        }
        stack_.push_back(place(OJson(type)));
        return true;
    }

    // Delivery happens when a close brings depth back to 1 with nothing skipped and no container
    // open, that is when an element object or a skipped element list ends; closing the outer array
    // leaves depth 0 and delivers nothing.
    bool close() {
        --depth_;
        if (ignoring()) return true;
        if (skipping_ > 0)
            --skipping_;
        else if (!stack_.empty())
            stack_.pop_back();
        if (depth_ == 1 && skipping_ == 0 && stack_.empty()) return deliver(std::move(element_));
        return true;
    }

    // Adds a value to the innermost open container of the element; returns where it went.
    OJson* place(OJson v) {
        OJson& parent = *stack_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(v));
            return &parent.back();
        }
        OJson& slot = parent[key_];
        slot = std::move(v);
        return &slot;
    }

    bool deliver(OJson&& element) {
        if (auto ok = each_(std::move(element)); !ok)
            refused_ = std::move(ok.error());
        else
            ++read_.elements;
        element_ = OJson();
        return true;
    }

    const std::function<bool(std::string_view)>& keep_;
    const std::function<Status(OJson&&)>& each_;
    const std::function<AppError(const OJson&)>& not_array_;
    std::size_t depth_ = 0;     // containers open, skipped ones included
    std::size_t skipping_ = 0;  // > 0: inside a value that is not built
    bool skip_next_ = false;    // the next value belongs to a member not kept
    OJson element_;
    std::vector<OJson*> stack_;  // the element's open containers, outermost first
    std::string key_;
};

}  // namespace

// The depth check runs on the whole text before parsing. The syntax error is judged before any
// refusal, so a broken text fails as JSON even when each refused an earlier element; stopping
// short sets stopped_short and still lets an earlier refusal through.
Result<ArrayRead> read_json_array(std::string_view text,
                                  const std::function<bool(std::string_view)>& keep,
                                  const std::function<Status(OJson&&)>& each,
                                  const std::function<AppError(const OJson&)>& not_array,
                                  bool may_stop_short) {
    TRY_STATUS(check_json_depth(text));
    ArrayReader reader(keep, each, not_array);
    OJson::sax_parse(text.begin(), text.end(), &reader);
    if (reader.syntax_) {
        // The parser counts the end of the text as one character read past it.
        const bool ran_out = reader.syntax_at_ > text.size();
        if (!(may_stop_short && ran_out)) return fail(AppError::json(*reader.syntax_));
        reader.read_.stopped_short = true;
    }
    if (reader.refused_) return fail(std::move(*reader.refused_));
    return reader.read_;
}

// The template is defined in this file, so only these two document types are available to callers.
template Result<Json> json_answer<Json>(const HttpResponse&, std::string_view);
template Result<OJson> json_answer<OJson>(const HttpResponse&, std::string_view);

}  // namespace veltrin
