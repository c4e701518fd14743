#include "discovery/coordinator.h"

#include <gtest/gtest.h>

namespace varux {
namespace {

struct ServerUrlCase {
    const char* serverURL;
    const char* selector;
    const char* base;  // empty: no base
};

TEST(Coordinator, SelectorAndBaseFromTheServerUrl) {
    const ServerUrlCase cases[] = {
        {"wss://host/server/great/con", "great", "https://host"},
        {"wss://host/Server/Alpha/con", "alpha", "https://host"},
        {"wss://host/server/alpha", "alpha", "https://host"},
        {"wss://host/server/ beta /con", "beta", "https://host"},
        {"wss://host/con", "great", "https://host"},
        {"wss://host/server//con", "great", "https://host"},
        {"wss://host/server/   /con", "great", "https://host"},
        {"wss://host/SERVER/MiXeD", "mixed", "https://host"},
        // the search covers the host too
        {"wss://server/server/x/con", "server", "https://server"},
        // query and fragment belong to the candidate when no "/" comes first
        {"wss://host/server/a?b=c", "a?b=c", "https://host"},
        {"wss://host/server/a?b=c/d", "a?b=c", "https://host"},
        {"wss://host:8443/server/x/con", "x", "https://host:8443"},
        {"ws://host/x", "great", "http://host"},
        {"https://host/x", "great", "https://host"},
        {"http://host:8080", "great", "http://host:8080"},
        {"wss://user:secret@host/server/x", "x", "https://host"},
        {"wss://[2001:db8::1]:8443/x", "great", "https://[2001:db8::1]:8443"},
        {"  wss://host/server/x/con \n", "x", "https://host"},
        // the scheme is rewritten only as written in lower case
        {"WSS://host/server/x", "x", "wss://host"},
        {"Ws://host/x", "great", "ws://host"},
        // the first "wss://" wherever it stands, then the first "ws://"
        {"ws://host/wss://other", "great", "http://host"},
        // no base
        {"host/server/x", "x", ""},
        {"wss:///server/x", "x", ""},
        {"", "great", ""},
        {"wss://host:port/x", "great", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.serverURL);
        EXPECT_EQ(extractSelector(c.serverURL), c.selector);
        EXPECT_EQ(resolveCoordinatorBase(c.serverURL), c.base);
    }
}

}  // namespace
}  // namespace varux
