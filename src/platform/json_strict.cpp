#include "platform/json_strict.h"

#include <memory>
#include <unordered_set>
#include <vector>

namespace veltaris::json {
namespace {

// Member under which an object records the keys that occurred more than once. Its name
// is not valid UTF-8, and the parser refuses such bytes in any text it reads, so no
// document can contain (or forge) this member. strip_marks removes it before anything is
// written back.
const std::string kRepeated = "\xFF" "repeated";

// Builds the value while reading, keeping the first occurrence of every member. Each open
// object remembers the keys it has seen, so a repeat is found without searching, and a
// repeated member's value is built aside and thrown away.
class Builder : public nlohmann::json_sax<Json> {
public:
    Json root;
    std::string error;

    bool null() override { return put(Json(nullptr)); }
    bool boolean(bool v) override { return put(Json(v)); }
    bool number_integer(number_integer_t v) override { return put(Json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
    bool string(string_t& v) override { return put(Json(std::move(v))); }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override { return open(Json::object()); }
    bool key(string_t& k) override {
        Frame& f = frames_.back();
        if (f.seen.insert(k).second) {
            key_ = std::move(k);
            skip_ = false;
        } else {
            if (f.repeats.insert(k).second) f.repeat_order.push_back(k);
            skip_ = true;
        }
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(Json::array()); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        error = ex.what();
        return false;
    }

private:
    struct Frame {
        Json* value;
        std::unordered_set<std::string> seen;
        std::unordered_set<std::string> repeats;
        std::vector<std::string> repeat_order;
    };

    // Where the next value goes: the end of the open array, a new member of the open
    // object, or (for a repeated member) a scratch value that is discarded.
    Json* slot(Json v) {
        if (frames_.empty()) {
            root = std::move(v);
            return &root;
        }
        Json& top = *frames_.back().value;
        if (top.is_array()) {
            auto& arr = top.get_ref<Json::array_t&>();
            arr.push_back(std::move(v));
            return &arr.back();
        }
        if (skip_) {
            skip_ = false;
            scratch_ = std::make_unique<Json>(std::move(v));
            return scratch_.get();
        }
        // The key is new to this object (checked in key()), so append without the
        // linear search that operator[] of an ordered object would do.
        auto& obj = top.get_ref<Json::object_t&>();
        obj.emplace_back(std::move(key_), std::move(v));
        return &obj.back().second;
    }
    bool put(Json v) {
        slot(std::move(v));
        return true;
    }
    bool open(Json v) {
        Json* child = nullptr;
        if (!frames_.empty() && skip_ && !frames_.back().value->is_array()) {
            // A repeated member holding an object or array: build it in a frame of its
            // own that is dropped when it closes, so a later scratch value cannot
            // replace it while it is still being filled.
            skip_ = false;
            discarded_.push_back(std::make_unique<Json>(std::move(v)));
            child = discarded_.back().get();
        } else {
            child = slot(std::move(v));
        }
        frames_.push_back(Frame{child, {}, {}, {}});
        return true;
    }
    bool close() {
        Frame& f = frames_.back();
        if (!f.repeat_order.empty()) {
            Json marks = Json::array();
            for (auto& k : f.repeat_order) marks.push_back(std::move(k));
            f.value->get_ref<Json::object_t&>().emplace_back(kRepeated, std::move(marks));
        }
        Json* closed = f.value;
        frames_.pop_back();
        if (!discarded_.empty() && discarded_.back().get() == closed) discarded_.pop_back();
        skip_ = false;
        return true;
    }

    std::vector<Frame> frames_;
    std::vector<std::unique_ptr<Json>> discarded_;
    std::unique_ptr<Json> scratch_;
    std::string key_;
    bool skip_ = false;
};

}  // namespace

std::optional<Json> parse_strict(std::string_view text, std::string* error) {
    // The value and white space only: a byte order mark is not JSON text.
    if (text.starts_with("\xEF\xBB\xBF")) {
        if (error) *error = "syntax error: byte order mark before the JSON value";
        return std::nullopt;
    }
    Builder b;
    bool ok = false;
    try {
        ok = Json::sax_parse(text.begin(), text.end(), &b, nlohmann::detail::input_format_t::json, true);
    } catch (const std::exception& e) {
        // Defensive: the builder itself does not throw, but a reader must never let a
        // library exception escape.
        if (error) *error = e.what();
        return std::nullopt;
    }
    if (!ok) {
        if (error) *error = b.error.empty() ? "invalid JSON" : b.error;
        return std::nullopt;
    }
    return std::move(b.root);
}

bool repeated(const Json& obj, std::string_view key) {
    if (!obj.is_object()) return false;
    auto it = obj.find(kRepeated);
    if (it == obj.end() || !it->is_array()) return false;
    for (const auto& k : *it)
        if (k.is_string() && k.get_ref<const std::string&>() == key) return true;
    return false;
}

void strip_marks(Json& value) {
    // Iterative, so a deeply nested document cannot exhaust the stack.
    std::vector<Json*> todo{&value};
    while (!todo.empty()) {
        Json* v = todo.back();
        todo.pop_back();
        if (v->is_object()) {
            v->erase(kRepeated);
            for (auto& [k, child] : v->items()) todo.push_back(&child);
        } else if (v->is_array()) {
            for (auto& child : *v) todo.push_back(&child);
        }
    }
}

std::string describe(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        case Json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
        case Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
        case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
        case Json::value_t::string: return "string " + v.dump(-1, ' ', false, Json::error_handler_t::replace);
        case Json::value_t::array: return "a sequence";
        case Json::value_t::object: return "a map";
        default: return "a value";
    }
}

}  // namespace veltaris::json
