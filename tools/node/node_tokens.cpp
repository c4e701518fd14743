/*
 * Reads a tokens file into a book of SHA-256 digests with labels, looks up a presented token by
 * digest, and records which entries are held by a connected client. load reads at most 1 MiB and
 * hands the text to parse, which rejects control characters, lines without a label and repeated
 * tokens.
 */
#include "node_tokens.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <fstream>
#include <iterator>

#include "base/text.h"

namespace varux {
namespace {

constexpr std::size_t maxFileSize = 1 << 20;

std::array<std::uint8_t, 32> sha256(std::string_view text) {
    std::array<std::uint8_t, 32> out{};
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), out.data(), &size, EVP_sha256(), nullptr);
    return out;
}

bool hasControlCharacter(std::string_view line) {
    for (unsigned char c : line) {
        // Tab is allowed because it may separate the token from its label.
        if (c < 0x20 && c != '\t') return true;
        if (c == 0x7f) return true;
    }
    return false;
}

}  // namespace

Result<tokenBook> tokenBook::parse(std::string_view text) {
    tokenBook book;
    std::vector<std::size_t> lineOf;  // line number of each entry, for the duplicate message
    std::size_t number = 0;
    while (!text.empty()) {
        ++number;
        auto end = text.find('\n');
        std::string_view raw = text.substr(0, end);
        // A last line without a newline yields npos, which empties the rest and ends the loop.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (raw.ends_with('\r')) raw.remove_suffix(1);
        std::string_view line = trimView(raw);
        if (line.empty() || line.starts_with('#')) continue;
        auto where = "line " + std::to_string(number) + ": ";
        if (hasControlCharacter(line)) return fail(where + "control characters are not allowed");
        auto gap = line.find_first_of(" \t");
        // A line with no space or tab is a bare token, so its label is empty and the line fails;
        // "abc  Alice" gives token "abc" and label "Alice".
        std::string_view label = gap == std::string_view::npos ? std::string_view() : trimView(line.substr(gap));
        if (label.empty()) return fail(where + "want TOKEN LABEL");
        // Only the digest of the token is stored, not its text.
        tokenEntry entry{sha256(line.substr(0, gap)), std::string(label)};
        for (std::size_t i = 0; i < book.entries_.size(); ++i) {
            if (book.entries_[i].digest == entry.digest) {
                return fail(where + "the token of line " + std::to_string(lineOf[i]) + " again");
            }
        }
        book.entries_.push_back(std::move(entry));
        lineOf.push_back(number);
    }
    if (book.entries_.empty()) return fail("no tokens");
    return book;
}

Result<tokenBook> tokenBook::load(const std::string& path) {
    auto context = "tokens file \"" + path + "\"";
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(context + ": cannot be read");
    std::string text;
    // One byte past the cap is requested, so a 1 MiB file passes and a larger one reads 1 MiB + 1
    // bytes and is refused.
    text.resize(maxFileSize + 1);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (in.bad()) return fail(context + ": cannot be read");
    // gcount is the number of bytes actually read, so a 200-byte file leaves 200 characters.
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > maxFileSize) return fail(context + ": larger than 1 MiB");
    auto book = parse(text);
    if (!book) return fail(wrap(context, book.error()));
    return book;
}

std::optional<std::size_t> tokenBook::find(std::string_view token) const {
    auto digest = sha256(token);
    std::optional<std::size_t> found;
    for (std::size_t i = 0; i < entries_.size(); ++i) {  // every entry, so the time tells nothing
        // parse refuses repeated digests, so at most one entry can match here.
        if (CRYPTO_memcmp(entries_[i].digest.data(), digest.data(), digest.size()) == 0) found = i;
    }
    return found;
}

bool tokenBook::claim(std::size_t entry) {
    // entry must be an index returned by find; it is not range-checked.
    if (entries_[entry].inUse) return false;
    entries_[entry].inUse = true;
    return true;
}

}  // namespace varux
