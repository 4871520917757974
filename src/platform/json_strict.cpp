#include "platform/json_strict.h"

#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace veltaris::json {
namespace {

// Member under which an object records the keys that occurred more than once. Its name
// is not valid UTF-8, and the parser refuses such bytes in any text it reads, so no
// document can contain (or forge) this member. strip_marks removes it before anything is
// written back.
const std::string kRepeated = "\xFF" "repeated";

// "parse error at line L, column C" for a byte offset, counted the way the parser counts
// (lines from 1, the column of the byte itself from 1).
std::string position_of(std::string_view text, std::size_t offset) {
    if (offset > text.size()) offset = text.size();
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return "parse error at line " + std::to_string(line) + ", column " + std::to_string(offset - line_start + 1);
}

// Offset of the opening bracket that goes one level deeper than `limit`, in text that the
// parser has read as valid up to there.
std::size_t too_deep_offset(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') in_string = true;
        else if (c == '[' || c == '{') {
            if (++depth > limit) return i;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return text.size();
}

// The parser's description of a fault without the text it had read: its messages end in
// "; last read: '<token>'" (or quote a number that overflowed), and that token may be a
// piece of a password or a token.
std::string safe_description(std::string_view text, std::size_t offset, const std::string& token,
                             const nlohmann::detail::exception& ex) {
    std::string what = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (auto pos = what.find("] "); what.starts_with("[json.exception") && pos != std::string::npos)
        what.erase(0, pos + 2);
    if (ex.id == 406) return position_of(text, offset) + ": number overflow";
    const std::string last_read = "; last read: '" + token + "'";
    if (auto pos = what.rfind(last_read); pos != std::string::npos) what.erase(pos, last_read.size());
    // What is left is the parser's fixed wording of the fault after its place, which is
    // given again counted from the byte itself (the parser puts a line break that ends a
    // string at column 0 of the next line).
    auto colon = what.find(": ");
    if (!what.starts_with("parse error") || colon == std::string::npos) return position_of(text, offset) + ": invalid JSON";
    return position_of(text, offset) + what.substr(colon);
}

// Builds the value while reading. Each open array or object is a frame that collects its
// children; a closed frame is moved into its parent whole, so no value is ever copied
// (copying a JSON value recurses) and no open value is moved while a child points into it.
// In strict mode the first occurrence of a member is kept and repeated keys are noted;
// otherwise the last occurrence replaces the earlier value.
class Builder : public nlohmann::json_sax<Json> {
public:
    explicit Builder(bool strict) : strict_(strict) { frames_.reserve(kMaxDepth + 1); }

    Json root;
    std::string error;
    bool too_deep = false;

    bool null() override { return put(Json(nullptr)); }
    bool boolean(bool v) override { return put(Json(v)); }
    bool number_integer(number_integer_t v) override { return put(Json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
    bool string(string_t& v) override { return put(Json(std::move(v))); }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override { return open(true); }
    bool key(string_t& k) override {
        Frame& f = frames_.back();
        auto [it, fresh] = f.index.try_emplace(k, f.members.size());
        if (fresh) {
            f.pending = Pending::add;
            f.key = std::move(k);
        } else if (strict_) {
            if (f.repeats.insert(k).second) f.repeat_order.push_back(std::move(k));
            f.pending = Pending::discard;
        } else {
            f.pending = Pending::replace;
            f.replace_at = it->second;
        }
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t position, const std::string& last_token,
                     const nlohmann::detail::exception& ex) override {
        error = safe_description(text_, position == 0 ? 0 : position - 1, last_token, ex);
        return false;
    }

    void set_text(std::string_view text) { text_ = text; }

private:
    enum class Pending { add, discard, replace };

    struct Frame {
        bool object = false;
        std::vector<Json> items;                             // an array's elements
        std::vector<std::pair<std::string, Json>> members;   // an object's members, in order
        std::unordered_map<std::string, std::size_t> index;  // key -> place in members
        std::unordered_set<std::string> repeats;
        std::vector<std::string> repeat_order;
        std::string key;
        Pending pending = Pending::add;
        std::size_t replace_at = 0;
    };

    bool put(Json v) {
        if (frames_.empty()) {
            root = std::move(v);
            return true;
        }
        Frame& f = frames_.back();
        if (!f.object) {
            f.items.push_back(std::move(v));
            return true;
        }
        switch (f.pending) {
            case Pending::add: f.members.emplace_back(std::move(f.key), std::move(v)); break;
            case Pending::replace: f.members[f.replace_at].second = std::move(v); break;
            case Pending::discard: break;  // v (at most kMaxDepth deep) goes away here
        }
        f.pending = Pending::add;
        return true;
    }
    bool open(bool object) {
        if (frames_.size() >= kMaxDepth) {
            too_deep = true;
            return false;
        }
        frames_.emplace_back();
        frames_.back().object = object;
        return true;
    }
    bool close() {
        Frame f = std::move(frames_.back());
        frames_.pop_back();
        Json value;
        if (f.object) {
            value = Json::object();
            auto& obj = value.get_ref<Json::object_t&>();
            // Room for every member first: the ordered object's storage would otherwise
            // copy its members (and so their values, recursively) each time it grows.
            obj.reserve(f.members.size() + (f.repeat_order.empty() ? 0 : 1));
            for (auto& [k, v] : f.members) obj.emplace_back(std::move(k), std::move(v));
            if (!f.repeat_order.empty()) {
                Json marks = Json::array();
                for (auto& k : f.repeat_order) marks.push_back(std::move(k));
                obj.emplace_back(kRepeated, std::move(marks));
            }
        } else {
            value = Json::array();
            value.get_ref<Json::array_t&>() = std::move(f.items);
        }
        return put(std::move(value));
    }

    bool strict_;
    std::string_view text_;
    std::vector<Frame> frames_;
};

std::optional<Json> read(std::string_view text, std::string* error, bool strict) {
    // The value and white space only: a byte order mark is not JSON text.
    if (text.starts_with("\xEF\xBB\xBF")) {
        if (error) *error = position_of(text, 0) + ": syntax error while parsing value - byte order mark before the value";
        return std::nullopt;
    }
    Builder b(strict);
    b.set_text(text);
    bool ok = false;
    try {
        ok = Json::sax_parse(text.begin(), text.end(), &b, nlohmann::detail::input_format_t::json, true);
    } catch (const nlohmann::json::exception&) {
        // Defensive: the builder itself does not throw, but a reader must never let a
        // library exception (whose text may quote the input) escape.
        if (error) *error = "invalid JSON";
        return std::nullopt;
    } catch (const std::exception& e) {
        if (error) *error = e.what();
        return std::nullopt;
    }
    if (b.too_deep) {
        if (error)
            *error = position_of(text, too_deep_offset(text, kMaxDepth)) + ": the value is nested deeper than " +
                     std::to_string(kMaxDepth) + " levels";
        return std::nullopt;
    }
    if (!ok) {
        if (error) *error = b.error.empty() ? "invalid JSON" : b.error;
        return std::nullopt;
    }
    // The parser takes a NUL byte for the end of the text; whatever follows it is still
    // part of the document and is not white space.
    if (const void* nul = std::memchr(text.data(), '\0', text.size())) {
        std::size_t at = static_cast<std::size_t>(static_cast<const char*>(nul) - text.data());
        if (error) *error = position_of(text, at) + ": syntax error while parsing value - unexpected NUL byte; expected end of input";
        return std::nullopt;
    }
    return std::move(b.root);
}

}  // namespace

std::optional<Json> parse_strict(std::string_view text, std::string* error) { return read(text, error, true); }

std::optional<Json> parse(std::string_view text, std::string* error) { return read(text, error, false); }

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
    if (v.is_string()) return "string " + v.dump(-1, ' ', false, Json::error_handler_t::replace);
    return kind(v);
}

std::string kind(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        case Json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
        case Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
        case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
        case Json::value_t::string: return "a string";
        case Json::value_t::array: return "a sequence";
        case Json::value_t::object: return "a map";
        default: return "a value";
    }
}

}  // namespace veltaris::json
