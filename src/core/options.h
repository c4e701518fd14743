// The command line: six options with the classic single-dash syntax, the usage
// listing, and the merge of the options with the saved configuration.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "build_settings.h"
#include "core/config_store.h"

namespace varux {

inline const std::string defaultServerURL = std::string("wss://") + build::defaultHost + "/server/great/con";

struct commandLineOptions {
    std::string server = defaultServerURL;
    std::string token;
    std::string ifname = defaultInterfaceName;
    bool noUI = false;
    bool autoconnect = false;
    std::string logFile;
};

// Parsing ended the run: what to write to standard error and the exit status
// (0 after -h or -help, 2 after an option error).
struct optionsExit {
    int status = 0;
    std::string output;
};

// args are the arguments after the program name; programName heads the usage listing.
std::expected<commandLineOptions, optionsExit> parseOptions(std::string_view programName,
                                                 std::span<const std::string> args);

// "Usage of <programName>:" and one entry per option.
std::string usageListing(std::string_view programName);

// The settings a run starts with.
struct effectiveSettings {
    std::string serverURL;
    std::string token;
    std::string ifName;
};

// Options override saved values only when they differ from the built-in defaults
// (a non-blank token always does); a failed load is ignored. Results are trimmed.
effectiveSettings mergeSettings(const commandLineOptions& options, const Result<persistedConfig>& saved);

}  // namespace varux
