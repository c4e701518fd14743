/*
 * Locates, reads and writes the saved settings file. configFilePath builds the path from the
 * user's configuration folder and the build channel. Loading reads the file under a size cap and
 * decodes it. Saving creates the folders, writes the encoded text to a sibling ".tmp" file and
 * then replaces the real file with it. Encoding and decoding are also available separately, so the
 * exact bytes can be produced or checked without the disk.
 */
#include "core/config_store.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "base/json.h"
#include "core/app_state.h"
#include "base/private_files.h"

namespace varux {
namespace {

constexpr char configFolderName[] = "varux-vpn-desktop";

// An empty variable counts as unset: with XDG_CONFIG_HOME empty and HOME=/home/u, the result is
// /home/u/.config.
Result<std::filesystem::path> userConfigFolder() {
#ifdef _WIN32
    // Read wide: the narrow environment holds only what the ANSI code page can show.
    const wchar_t* appData = _wgetenv(L"AppData");
    if (appData == nullptr || *appData == L'\0') return fail("%AppData% is not defined");
    return std::filesystem::path(appData);
#else
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg != nullptr && *xdg != '\0') return std::filesystem::path(xdg);
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
    return std::filesystem::path(home) / ".config";
#endif
}

// Three short settings fit many times over; a larger file (or a link to an endless
// device) is not ours and is never read into memory whole.
constexpr std::size_t maxConfigBytes = 1024 * 1024;

// Asks for one byte more than the limit, so a file of exactly 1 MiB is accepted and anything
// longer fills the buffer past maxConfigBytes and is rejected. Reaching end of file early sets
// only eof and fail, not bad, so a 100-byte file succeeds with gcount at 100.
Result<std::string> readWholeFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail("open " + path.string() + ": " + std::strerror(errno));
    std::string text(maxConfigBytes + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (in.bad()) return fail("read " + path.string() + ": " + std::strerror(errno));
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > maxConfigBytes) return fail("read " + path.string() + ": larger than 1 MiB");
    return text;
}

void appendMember(std::string& out, std::string_view key, std::string_view value, bool last) {
    out += "  ";
    appendJsonString(out, key);
    out += ": ";
    appendJsonString(out, value);
    out += last ? "\n" : ",\n";
}

}  // namespace

Result<std::filesystem::path> configFilePath() {
    auto folder = userConfigFolder();
    if (!folder) return fail(folder.error());
    // lexically_normal removes "." and ".." parts that an environment value may bring, without
    // touching the disk.
    return (*folder / configFolderName / (std::string(buildChannel) + ".json")).lexically_normal();
}

std::string encodePersistedConfig(const persistedConfig& cfg) {
    std::string out = "{\n";
    appendMember(out, "server_url", cfg.ServerURL, false);
    appendMember(out, "token", cfg.Token, false);
    appendMember(out, "if_name", cfg.IfName, true);
    out += "}";
    return out;
}

Result<persistedConfig> decodePersistedConfig(std::string_view text) {
    persistedConfig cfg;
    const jsonField fields[] = {
        {"server_url", &cfg.ServerURL},
        {"token", &cfg.Token},
        {"if_name", &cfg.IfName},
    };
    if (auto decoded = decodeJsonObject(text, fields, JsonTrailing::Reject); !decoded) {
        return fail(decoded.error());
    }
    return cfg;
}

Result<persistedConfig> loadPersistedConfig() {
    auto path = configFilePath();
    if (!path) return fail(path.error());
    auto text = readWholeFile(*path);
    if (!text) return fail(text.error());
    return decodePersistedConfig(*text);
}

Result<void> savePersistedConfig(const persistedConfig& cfg) {
    auto path = configFilePath();
    if (!path) return fail(path.error());
    // The folder may not exist yet on a first save. The real file is touched only by the final
    // replace, so a failure before it leaves the previous file as it was.
    if (auto made = createPrivateFolders(path->parent_path()); !made) return made;
    std::filesystem::path temporary = *path;
    temporary += ".tmp";
    if (auto written = writePrivateFileSynced(temporary, encodePersistedConfig(cfg)); !written) {
        return written;
    }
    return replaceFileSynced(temporary, *path);
}

}  // namespace varux
