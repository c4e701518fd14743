// The tokens the node accepts, the label each authenticates as, and which of them
// a connected client holds.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace varux {

class tokenBook {
public:
    // File text: one "TOKEN LABEL" per line; blank lines and lines starting with # are skipped.
    static Result<tokenBook> parse(std::string_view text);
    static Result<tokenBook> load(const std::string& path);

    // The entry of token; takes the same time wherever a wrong token differs.
    std::optional<std::size_t> find(std::string_view token) const;
    const std::string& label(std::size_t entry) const { return entries_[entry].label; }

    // A token serves one connected client at a time: false when it is held already.
    bool claim(std::size_t entry);
    void release(std::size_t entry) { entries_[entry].inUse = false; }

private:
    struct tokenEntry {
        std::array<std::uint8_t, 32> digest;  // SHA-256 of the token: equal lengths for the comparison
        std::string label;
        bool inUse = false;
    };
    std::vector<tokenEntry> entries_;
};

}  // namespace varux
