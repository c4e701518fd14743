/*
 * Writes JSON by appending escaped text to a caller's string, and reads it through Boost.JSON,
 * matching each member of the parsed object to a table of key and typed-pointer pairs. The writer
 * emits '{' when constructed and '}' only in finish, so finish must come last. Reading parses the
 * whole text first, so a syntax error leaves every target untouched, while a type error stops
 * midway with earlier fields already assigned.
 */
#include "base/json.h"

#include <boost/json/parser.hpp>
#include <boost/json/value.hpp>

#include <limits>

#include "base/text.h"

namespace varux {
namespace {

constexpr char hexDigits[] = "0123456789abcdef";

// Writes four lower-case hex digits; it is only called for code points up to 0x2029, which fit in
// 16 bits.
void appendUnicodeEscape(std::string& out, unsigned code) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += hexDigits[(code >> shift) & 0xF];
}

const char* kindName(boost::json::kind k) {
    switch (k) {
        case boost::json::kind::null: return "null";
        case boost::json::kind::bool_: return "bool";
        case boost::json::kind::int64:
        case boost::json::kind::uint64:
        case boost::json::kind::double_: return "number";
        case boost::json::kind::string: return "string";
        case boost::json::kind::array: return "array";
        case boost::json::kind::object: return "object";
    }
    return "value";
}

Error typeError(const boost::json::value& v, std::string_view key, std::string_view want) {
    return Error("json: cannot decode " + std::string(kindName(v.kind())) + " into field \"" +
                 std::string(key) + "\" of type " + std::string(want));
}

// Visitor over JsonTarget: each overload checks the value's kind against the pointer's type and
// writes through the pointer only on a match.
struct assignField {
    const boost::json::value& v;
    std::string_view key;

    Result<void> operator()(std::string* s) const {
        if (!v.is_string()) return fail(typeError(v, key, "string"));
        *s = std::string(v.get_string());
        return {};
    }
    Result<void> operator()(std::int64_t* n) const {
        // Boost.JSON stores non-negative integers above the int64 maximum as uint64, so those are
        // reported as out of range; a double such as 1.5 falls through to the type error.
        if (v.is_int64()) { *n = v.get_int64(); return {}; }
        if (v.is_uint64()) {
            return fail("json: number " + std::to_string(v.get_uint64()) + " out of range for field \"" +
                        std::string(key) + "\"");
        }
        return fail(typeError(v, key, "integer"));
    }
    Result<void> operator()(bool* b) const {
        if (!v.is_bool()) return fail(typeError(v, key, "bool"));
        *b = v.get_bool();
        return {};
    }
    Result<void> operator()(std::vector<std::string>* list) const {
        if (!v.is_array()) return fail(typeError(v, key, "list of strings"));
        // Items collect in a local vector, so a bad item leaves the target list as it was; a null
        // item becomes an empty string.
        std::vector<std::string> out;
        for (const auto& item : v.get_array()) {
            if (item.is_null()) { out.emplace_back(); continue; }
            if (!item.is_string()) return fail(typeError(item, key, "string"));
            out.emplace_back(item.get_string());
        }
        *list = std::move(out);
        return {};
    }
};

// An exact match anywhere wins over a case-insensitive one, so key "Name" finds field "Name" even
// when a field "name" comes first.
const jsonField* findField(std::span<const jsonField> fields, std::string_view key) {
    for (const auto& f : fields)
        if (f.key == key) return &f;
    for (const auto& f : fields)
        if (equalsIgnoreCaseAscii(f.key, key)) return &f;
    return nullptr;
}

Result<boost::json::value> parseValue(std::string_view text, JsonTrailing trailing) {
    boost::json::parse_options opts;
    opts.allow_invalid_utf8 = true;
    boost::json::parser p({}, opts);
    boost::system::error_code ec;
    // write requires one complete value followed only by white space, while write_some stops after
    // the first value and leaves the rest unread.
    if (trailing == JsonTrailing::Reject) {
        p.write(text.data(), text.size(), ec);
    } else {
        p.write_some(text.data(), text.size(), ec);
    }
    if (ec) return fail("json: " + ec.message());
    return p.release();
}

}  // namespace

void appendJsonString(std::string& out, std::string_view s) {
    out += '"';
    for (size_t i = 0; i < s.size();) {
        char32_t c;
        size_t len = utf8SequenceAt(s, i, c);
        if (len == 0) {
            out += "\\ufffd";
            ++i;
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '<': case '>': case '&': case 0x2028: case 0x2029:
                appendUnicodeEscape(out, c);
                break;
            default:
                if (c < 0x20) appendUnicodeEscape(out, c);
                else out.append(s.substr(i, len));
        }
        i += len;
    }
    out += '"';
}

jsonObjectWriter::jsonObjectWriter(std::string& out) : out_(out) { out_ += '{'; }

jsonObjectWriter& jsonObjectWriter::field(std::string_view key, std::string_view value) {
    appendKey(key);
    appendJsonString(out_, value);
    return *this;
}

jsonObjectWriter& jsonObjectWriter::field(std::string_view key, std::int64_t value) {
    appendKey(key);
    out_ += std::to_string(value);
    return *this;
}

jsonObjectWriter& jsonObjectWriter::field(std::string_view key, bool value) {
    appendKey(key);
    out_ += value ? "true" : "false";
    return *this;
}

void jsonObjectWriter::appendKey(std::string_view key) {
    if (!first_) out_ += ',';
    first_ = false;
    appendJsonString(out_, key);
    out_ += ':';
}

void jsonObjectWriter::finish() { out_ += '}'; }

Result<void> decodeJsonObject(std::string_view text, std::span<const jsonField> fields, JsonTrailing trailing) {
    auto parsed = parseValue(text, trailing);
    if (!parsed) return fail(parsed.error());
    const boost::json::value& root = *parsed;
    if (root.is_null()) return {};
    if (!root.is_object()) {
        return fail("json: cannot decode " + std::string(kindName(root.kind())) + " into an object");
    }
    for (const auto& member : root.get_object()) {
        std::string_view key(member.key().data(), member.key().size());
        const jsonField* field = findField(fields, key);
        // Members with no matching field, and null values, are skipped. Error messages name the
        // table's key, not the spelling found in the text.
        if (field == nullptr || member.value().is_null()) continue;
        if (auto r = std::visit(assignField{member.value(), field->key}, field->target); !r) return r;
    }
    return {};
}

}  // namespace varux
