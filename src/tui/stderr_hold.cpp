/*
 * Bounds a growing text buffer to its newest 1 MiB.
 */
#include "tui/stderr_hold.h"

namespace varux::tui {
namespace {

constexpr size_t maxHeld = 1 << 20;

}  // namespace

void keepLatestRecords(std::string& held, std::string_view more) {
    held.append(more);
    if (held.size() > maxHeld) {
        // Cuts after the first newline in the newest maxHeld bytes, keeping whole lines.
        size_t cut = held.find('\n', held.size() - maxHeld);
        held.erase(0, cut == std::string::npos ? held.size() - maxHeld : cut + 1);
    }
}

}  // namespace varux::tui
