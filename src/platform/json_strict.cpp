#include "platform/json_strict.h"

#include <vector>

namespace veltaris::json {
namespace {

// Member under which an object records the keys that occurred more than once. A NUL
// byte cannot occur in a member name written by anyone sensible, and it is stripped
// before anything is written back.
const std::string kRepeated = std::string("\0repeated", 9);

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
        key_ = k;
        skip_ = false;
        Json& obj = *stack_.back();
        if (obj.contains(k)) {
            // Keep the first value; note the repetition and drop this one.
            obj[kRepeated].push_back(k);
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
    bool put(Json v) {
        if (stack_.empty()) {
            root = std::move(v);
            return true;
        }
        Json& top = *stack_.back();
        if (top.is_array()) {
            top.push_back(std::move(v));
        } else if (skip_) {
            skip_ = false;
        } else {
            top[key_] = std::move(v);
        }
        return true;
    }
    bool open(Json v) {
        if (stack_.empty()) {
            root = std::move(v);
            stack_.push_back(&root);
            skips_.push_back(false);
            return true;
        }
        Json& top = *stack_.back();
        Json* child = nullptr;
        if (top.is_array()) {
            top.push_back(std::move(v));
            child = &top.back();
        } else if (skip_) {
            // Build the repeated value somewhere harmless and throw it away.
            scratch_.push_back(std::make_unique<Json>(std::move(v)));
            child = scratch_.back().get();
        } else {
            top[key_] = std::move(v);
            child = &top[key_];
        }
        skips_.push_back(skip_);
        skip_ = false;
        stack_.push_back(child);
        return true;
    }
    bool close() {
        stack_.pop_back();
        skips_.pop_back();
        skip_ = false;
        return true;
    }

    std::vector<Json*> stack_;
    std::vector<bool> skips_;
    std::vector<std::unique_ptr<Json>> scratch_;
    std::string key_;
    bool skip_ = false;
};

}  // namespace

std::optional<Json> parse_strict(std::string_view text, std::string* error) {
    Builder b;
    bool ok = Json::sax_parse(text.begin(), text.end(), &b, nlohmann::detail::input_format_t::json, true);
    if (!ok) {
        if (error) *error = b.error.empty() ? "invalid JSON" : b.error;
        return std::nullopt;
    }
    return std::move(b.root);
}

bool repeated(const Json& obj, std::string_view key) {
    if (!obj.is_object()) return false;
    auto it = obj.find(kRepeated);
    if (it == obj.end()) return false;
    for (const auto& k : *it)
        if (k.get_ref<const std::string&>() == key) return true;
    return false;
}

void strip_marks(Json& value) {
    if (value.is_object()) {
        value.erase(kRepeated);
        for (auto& [k, v] : value.items()) strip_marks(v);
    } else if (value.is_array()) {
        for (auto& v : value) strip_marks(v);
    }
}

std::string describe(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        case Json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
        case Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
        case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
        case Json::value_t::string: return "string " + v.dump();
        case Json::value_t::array: return "a sequence";
        case Json::value_t::object: return "a map";
        default: return "a value";
    }
}

}  // namespace veltaris::json
