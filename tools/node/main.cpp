// varux-node: a VPN node and coordinator for varux-vpn.
#include <iostream>
#include <span>

#include "node_options.h"
#include "node_server.h"

// Parses the command line and exits 2 with the usage text on a bad option, 0 after printing help,
// 1 when the node cannot start, and 0 once the node stops.
int main(int argc, char** argv) {
    auto opts = varux::parseNodeOptions(std::span(argv + 1, static_cast<std::size_t>(argc - 1)));
    if (!opts) {
        std::cerr << "varux-node: " << opts.error().message() << "\n" << varux::nodeUsage << "\n";
        return 2;
    }
    if (opts->help) {
        std::cout << varux::nodeUsage << "\n";
        return 0;
    }
    if (auto ran = varux::runNode(*opts); !ran) {
        std::cerr << "varux-node: " << ran.error().message() << "\n";
        return 1;
    }
    return 0;
}
