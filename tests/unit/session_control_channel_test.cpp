/*
 * Pins the JSON wire form of control messages. Encoding must match byte for byte: fields in a
 * fixed order, empty optional fields left out, HTML and line-separator characters escaped, invalid
 * UTF-8 replaced, and a newline at the end. The decoding tests fix the key matching, the handling
 * of null and unknown keys, and which type mismatches or malformed JSON are rejected, for both the
 * general message and the auth_ok reply.
 */
#include "session/control_channel.h"

#include <gtest/gtest.h>

#include <cstdint>

using namespace varux;

namespace {

TEST(ControlMessageEncoding, ExactBytes) {
    controlMessage auth;
    auth.Type = "auth";
    auth.Token = "a&b<c>d";
    // The scheme constant is written as "x25519-chacha20poly1305", as the first expected line
    // shows.
    auth.Enc = e2eeScheme;
    auth.ClientPub = "B6N8vBQgk8i3VdwbEOhstCY3StFqqFPtC9/AsrhtHHw";

    controlMessage ping;
    ping.Type = "ping";

    controlMessage everything;
    everything.Type = "admin_broadcast";
    everything.Token = "t";
    everything.Message = "line\u2028two\u2029\n";
    everything.Title = "\"T\"";
    everything.ID = -42;
    everything.Enc = "e";
    everything.ClientPub = "p";

    controlMessage badUtf8;
    badUtf8.Type = "x";
    // The invalid byte is replaced by U+FFFD instead of making the encoding fail.
    badUtf8.Message = "a\xff" "b";

    struct Case {
        const controlMessage& msg;
        std::string wire;
    } cases[] = {
        {auth,
         "{\"type\":\"auth\",\"token\":\"a\\u0026b\\u003cc\\u003ed\",\"enc\":\"x25519-chacha20poly1305\","
         "\"client_pub\":\"B6N8vBQgk8i3VdwbEOhstCY3StFqqFPtC9/AsrhtHHw\"}\n"},
        {ping, "{\"type\":\"ping\"}\n"},
        {everything,
         "{\"type\":\"admin_broadcast\",\"token\":\"t\",\"message\":\"line\\u2028two\\u2029\\n\",\"title\":\"\\\"T\\\"\","
         "\"id\":-42,\"enc\":\"e\",\"client_pub\":\"p\"}\n"},
        {badUtf8, "{\"type\":\"x\",\"message\":\"a\\ufffdb\"}\n"},
        {controlMessage{}, "{\"type\":\"\"}\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(encodeControlMessage(c.msg), c.wire);
}

// "TYPE" comes first, but the exact key "type" still wins. Keys in another case, "Id" and "TITLE",
// fill fields that have no exact match. Null leaves a field empty, and an unknown array value is
// skipped.
TEST(ControlMessageDecoding, KeysMatchExactlyFirstThenInAnyCase) {
    auto m = decodeControlMessage(
        R"({"TYPE":"wrong","type":"admin_broadcast","Id":7,"TITLE":"News","message":null,"extra":[1,2]})");
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->Type, "admin_broadcast");
    EXPECT_EQ(m->ID, 7);
    EXPECT_EQ(m->Title, "News");
    EXPECT_EQ(m->Message, "");

    auto token = decodeControlMessage(R"({"type":"auth","token":"a\u0026b"})");
    ASSERT_TRUE(token);
    EXPECT_EQ(token->Token, "a&b");
}

TEST(ControlMessageDecoding, WrongTypesAndBadJsonAreErrors) {
    // The cases are an id given as a string, a fractional id, an id beyond the signed 64-bit
    // range, a non-string type, a non-string message, text that is not JSON, an array at the top,
    // and data after the object.
    const char* bad[] = {
        R"({"type":"auth_ok","id":"1"})",
        R"({"type":"x","id":1.5})",
        R"({"type":"x","id":18446744073709551615})",
        R"({"type":1})",
        R"({"type":"x","message":true})",
        "not json",
        R"(["type","x"])",
        R"({"type":"x"} trailing)",
    };
    for (const char* text : bad) EXPECT_FALSE(decodeControlMessage(text)) << text;
}

// Keys may be in any case, and the list and boolean fields are read as well.
TEST(AuthOKDecoding, FillsEveryFieldWhateverTheKeyCase) {
    auto ok = decodeAuthOK(R"({"type":"auth_ok","CLIENT_IP":"10.8.0.2","server_ip":"10.8.0.1","Mtu":1400,)"
                           R"("dns":["1.1.1.1","9.9.9.9"],"authenticated_by":"abcdefgh","server_pub":"k",)"
                           R"("ws_e2ee":true})");
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(ok->ClientIP, "10.8.0.2");
    EXPECT_EQ(ok->ServerIP, "10.8.0.1");
    EXPECT_EQ(ok->MTU, 1400);
    EXPECT_EQ(ok->DNS, (std::vector<std::string>{"1.1.1.1", "9.9.9.9"}));
    EXPECT_EQ(ok->AuthenticatedBy, "abcdefgh");
    EXPECT_EQ(ok->ServerPub, "k");
    EXPECT_TRUE(ok->WSE2EE);

    // Null keeps each field at its empty or zero value instead of being an error.
    auto nulls = decodeAuthOK(R"({"type":"auth_ok","client_ip":null,"mtu":null,"dns":null,"ws_e2ee":null})");
    ASSERT_TRUE(nulls) << nulls.error().message();
    EXPECT_EQ(nulls->ClientIP, "");
    EXPECT_EQ(nulls->MTU, 0);
    EXPECT_TRUE(nulls->DNS.empty());
}

// Every rejected value yields an error starting with "json: ". 9223372036854775808 is 2^63, one
// past the largest int64.
TEST(AuthOKDecoding, MtuMustBeAnIntegerNumber) {
    const char* bad[] = {
        R"({"type":"auth_ok","mtu":"1400"})",
        R"({"type":"auth_ok","mtu":1400.5})",
        R"({"type":"auth_ok","mtu":1e300})",
        R"({"type":"auth_ok","mtu":9223372036854775808})",
        R"({"type":"auth_ok","dns":"1.1.1.1"})",
        R"({"type":"auth_ok","ws_e2ee":"true"})",
    };
    for (const char* text : bad) {
        auto ok = decodeAuthOK(text);
        ASSERT_FALSE(ok) << text;
        EXPECT_TRUE(ok.error().message().starts_with("json: ")) << ok.error().message();
    }
    // The smallest int64 is accepted even with no "type" key, and it is stored as is, with no
    // range check on the MTU.
    auto negative = decodeAuthOK(R"({"mtu":-9223372036854775808})");
    ASSERT_TRUE(negative);
    EXPECT_EQ(negative->MTU, INT64_MIN);
}

}  // namespace
