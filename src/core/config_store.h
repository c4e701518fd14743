// The saved settings: one small JSON file in the user's configuration folder,
// "varux-vpn-desktop/<buildChannel>.json", replaced whole on every save.
#pragma once

#include <filesystem>
#include <string>

#include "base/error.h"

namespace varux {

// The tunnel interface's name when none is set: the option's default, the fallback of the
// merge, of a session and of the interface's field.
inline constexpr char defaultInterfaceName[] = "varux-vpn";

struct persistedConfig {
    std::string ServerURL;  // "server_url"
    std::string Token;      // "token"
    std::string IfName;     // "if_name"
};

// The configuration file's normalised path.
Result<std::filesystem::path> configFilePath();

// Values come back as stored (untrimmed). Any decoding error rejects the whole file.
Result<persistedConfig> loadPersistedConfig();

// Writes cfg through "<path>.tmp", forced to disk, then renamed over the file.
Result<void> savePersistedConfig(const persistedConfig& cfg);

// The file's exact bytes for cfg: indented, three members in fixed order, no final line feed.
std::string encodePersistedConfig(const persistedConfig& cfg);

// Decodes a file's content by the reading rules.
Result<persistedConfig> decodePersistedConfig(std::string_view text);

}  // namespace varux
