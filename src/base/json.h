// JSON as this program reads and writes it.
//
// Writing: strings escaped with '<' '>' '&' U+2028 U+2029 as \u escapes and
// invalid UTF-8 as \ufffd, so the output is safe to embed anywhere.
// Reading: one decoded object mapped onto a record's fields: exact key first,
// then case-insensitive; unknown keys ignored; null leaves a field untouched;
// a value of the wrong type, or a number that is not an integer in range for an
// integer field, is an error.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace varux {

// Appends s as a quoted JSON string.
void appendJsonString(std::string& out, std::string_view s);

// Builds a compact object: {"a":"x","b":1}. Keys are written in call order.
class jsonObjectWriter {
public:
    explicit jsonObjectWriter(std::string& out);
    jsonObjectWriter& field(std::string_view key, std::string_view value);
    // Keeps string literals away from the bool overload.
    jsonObjectWriter& field(std::string_view key, const char* value) { return field(key, std::string_view(value)); }
    jsonObjectWriter& field(std::string_view key, std::int64_t value);
    jsonObjectWriter& field(std::string_view key, bool value);
    void finish();  // appends the closing brace

private:
    void appendKey(std::string_view key);

    std::string& out_;
    bool first_ = true;
};

using JsonTarget = std::variant<std::string*, std::int64_t*, bool*, std::vector<std::string>*>;

struct jsonField {
    std::string_view key;
    JsonTarget target;
};

enum class JsonTrailing {
    Reject,  // anything but white space after the value is an error
    Ignore,  // only the first value is read
};

// Decodes one JSON value from text onto fields. The value must be an object or
// null (null leaves every field untouched). Targets should start empty.
Result<void> decodeJsonObject(std::string_view text, std::span<const jsonField> fields,
                              JsonTrailing trailing = JsonTrailing::Reject);

}  // namespace varux
