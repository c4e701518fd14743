// The node's command line.
#pragma once

#include <span>
#include <string>

#include "base/error.h"

namespace varux {

// Defaults used when a flag is absent; parseNodeOptions overwrites only the fields whose flags
// appear.
struct nodeOptions {
    // Parsed by make_address at startup, so it must be a literal address; an IPv6 literal is
    // stored without its brackets.
    std::string listenHost = "0.0.0.0";
    unsigned short listenPort = 8080;  // 0 picks a free port, printed as "port N"
    std::string certFile;              // with keyFile: wss:// and https://; neither: ws:// and http://
    std::string keyFile;
    std::string tokensFile;            // required: who may connect
    std::string pool = "10.8.0.0/24";  // the node takes the first address, clients the rest
    // Compared against every connection being served, including those still in TLS or
    // authentication, whenever a new one is accepted.
    int maxConnections = 256;
    std::string tunName = "varux-node0";
    // Kept within 576..65535 by the parser. It also sizes the device read buffers and is sent to
    // clients in auth_ok.
    int mtu = 1400;
    // When false, the node neither advertises its public key nor builds a frame sealer for
    // clients.
    bool e2ee = true;
    // Set by -h or --help, which stops parsing so no required option is checked.
    bool help = false;
};

// Printed on standard error after a parse error, and alone on standard output for --help.
inline constexpr const char* nodeUsage =
    "usage: varux-node --tokens FILE [options]\n"
    "\n"
    "A VPN node and coordinator for varux-vpn: clients authenticate with a token, each gets\n"
    "its own address from the pool, and packets are routed between the node's tunnel device\n"
    "and the clients by destination address. Runs until SIGINT or SIGTERM; needs root\n"
    "(or CAP_NET_ADMIN) for the tunnel device.\n"
    "\n"
    "  --tokens FILE        accepted tokens, one per line: TOKEN LABEL (the label is what the\n"
    "                       client shows as authenticated by); blank lines and lines starting\n"
    "                       with # are ignored; a token serves one client at a time\n"
    "  --listen HOST:PORT   address and port to listen on (default 0.0.0.0:8080); port 0 picks\n"
    "                       a free port; the port is printed as \"port N\" on standard output\n"
    "  --cert FILE          TLS certificate chain (PEM); with --key the node serves wss:// and\n"
    "                       https:// (TLS 1.2 or later), without both it serves ws:// and http://\n"
    "  --key FILE           TLS private key (PEM) of the certificate\n"
    "  --pool A.B.C.0/24    tunnel addresses (default 10.8.0.0/24): the first is the node's own,\n"
    "                       the others go to clients\n"
    "  --max-connections N  connections served at once, authenticated or not (default 256)\n"
    "  --tun NAME           tunnel device name (default varux-node0)\n"
    "  --mtu N              tunnel MTU, 576 to 65535 (default 1400)\n"
    "  --no-e2ee            do not offer frame encryption\n"
    "  -h, --help           print this help\n"
    "\n"
    "Exit status: 0 after SIGINT or SIGTERM, 1 when the node cannot start, 2 for a bad option.";

// Takes the arguments after the program name. Fails with a message on an unknown flag, a missing,
// empty or out-of-range value, an absent --tokens, or only one of --cert and --key.
Result<nodeOptions> parseNodeOptions(std::span<char*> args);

}  // namespace varux
