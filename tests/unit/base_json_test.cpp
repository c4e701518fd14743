/*
 * Tests both directions of the JSON helpers. Writing covers string escaping and compact objects
 * whose fields come out in call order. Reading covers decodeJsonObject, which fills a struct
 * through a table of key and member pointer pairs. That table accepts nulls and loosely cased
 * keys, and refuses wrong types, numbers that are not integers, and malformed or trailing input
 * unless told to ignore the trailing part.
 */
#include <gtest/gtest.h>

#include "base/json.h"

using namespace varux;

TEST(JsonWriter, EscapesForSafeEmbedding) {
    struct Case { std::string in, want; };
    const Case cases[] = {
        {"plain", R"("plain")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
        {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
        {"<a>&", R"("\u003ca\u003e\u0026")"},
        {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
        {"caf\xC3\xA9 \xE2\x82\xAC", "\"caf\xC3\xA9 \xE2\x82\xAC\""},  // other letters unescaped
        {"a\xFF" "b", R"("a\ufffdb")"},                             // invalid byte
        {"\xC0\xAF", R"("\ufffd\ufffd")"},                          // overlong form
        {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},                // surrogate
        {"\xE2\x82", R"("\ufffd\ufffd")"},                          // truncated
    };
    for (const auto& c : cases) {
        std::string out;
        appendJsonString(out, c.in);
        EXPECT_EQ(out, c.want);
    }
}

TEST(JsonWriter, CompactObjectInCallOrder) {
    std::string out;
    // No spaces are written between keys and values, and integers and booleans are written
    // unquoted.
    jsonObjectWriter(out).field("type", "auth").field("id", std::int64_t{-7}).field("ok", true).finish();
    EXPECT_EQ(out, R"({"type":"auth","id":-7,"ok":true})");
}

// fields() returns pointers into this object, so the table is only usable while the Record lives.
// Each pointer's type decides which JSON value it accepts.
struct Record {
    std::string name;
    std::int64_t mtu = 0;
    bool flag = false;
    std::vector<std::string> list;

    std::vector<jsonField> fields() {
        return {{"name", &name}, {"mtu", &mtu}, {"flag", &flag}, {"list", &list}};
    }
};

TEST(JsonFieldMapping, DecodesByExactThenCaseInsensitiveKey) {
    Record r;
    auto fields = r.fields();
    // "NAME" and "Mtu" show the case-insensitive fallback when no exact key exists. The unknown
    // key "other" is skipped even though its value is an object. A null inside a string list
    // becomes an empty string.
    ASSERT_TRUE(decodeJsonObject(R"({"NAME":"x","Mtu":1400,"flag":true,"list":["a",null],"other":{}})", fields));
    EXPECT_EQ(r.name, "x");
    EXPECT_EQ(r.mtu, 1400);
    EXPECT_TRUE(r.flag);
    EXPECT_EQ(r.list, (std::vector<std::string>{"a", ""}));

    Record nulls;
    auto nullFields = nulls.fields();
    // A null value leaves the member at its default, and a top-level null is accepted as an object
    // with no keys.
    ASSERT_TRUE(decodeJsonObject(R"({"name":null,"mtu":null})", nullFields));
    EXPECT_EQ(nulls.name, "");
    ASSERT_TRUE(decodeJsonObject("null", nullFields));
}

TEST(JsonFieldMapping, RejectsWrongTypesAndBadInput) {
    // The cases are a quoted number, a fraction, an exponent, 2^63 (one past the int64 maximum),
    // scalars of the wrong type, non-object tops, empty or unfinished text, a leading byte order
    // mark, and trailing text.
    const char* bad[] = {
        R"({"mtu":"1400"})", R"({"mtu":1400.5})", R"({"mtu":1e3})", R"({"mtu":9223372036854775808})",
        R"({"name":5})",     R"({"flag":"true"})", R"({"list":"a"})", R"({"list":[1]})",
        R"([1])",            R"("text")",          "",               "{",
        "\xEF\xBB\xBF{}",    R"({} x)",
    };
    for (const char* text : bad) {
        Record r;
        auto fields = r.fields();
        EXPECT_FALSE(decodeJsonObject(text, fields)) << text;
    }
    Record r;
    auto fields = r.fields();
    // Trailing white space passes by default. JsonTrailing::Ignore still fills the fields before
    // the trailing text, but it does not make empty input acceptable.
    EXPECT_TRUE(decodeJsonObject("{} \n", fields));
    EXPECT_TRUE(decodeJsonObject(R"({"name":"a"} trailing)", fields, JsonTrailing::Ignore));
    EXPECT_EQ(r.name, "a");
    EXPECT_FALSE(decodeJsonObject("", fields, JsonTrailing::Ignore));
}
