#include "netcfg/undo_list.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <system_error>

#include "base/private_files.h"
#include "base/text.h"
#include "base/threads.h"
#include "netcfg/state_folder.h"

namespace varux {
namespace {

// A few route removals fit many times over; anything larger was not written by us.
constexpr std::uintmax_t maxStateBytes = 64 * 1024;

bool validInterfaceName(std::string_view name) {
    if (name.empty() || name.size() > 64 || name == "." || name == "..") return false;
    return std::ranges::all_of(name, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
               c == '-';
    });
}

// The state file may have been left by anyone: only what this program itself records
// as a revert is ever run from it, a route removal by the platform's own tool.
bool isRouteRemoval(const externalCommand& command) {
    const auto& args = command.args;
#ifdef _WIN32
    return command.program == "route" && !args.empty() && args[0] == "DELETE";
#else
    size_t verb = !args.empty() && args[0] == "-4" ? 1 : 0;  // ip [-4] route del ...
    return command.program == "ip" && args.size() > verb + 1 && args[verb] == "route" && args[verb + 1] == "del";
#endif
}

std::string encodeState(const std::vector<externalCommand>& reverts) {
    boost::json::array list;
    for (const auto& revert : reverts) {
        boost::json::array args(revert.args.begin(), revert.args.end());
        list.push_back(boost::json::object{{"program", revert.program}, {"args", std::move(args)}});
    }
    return boost::json::serialize(boost::json::object{{"reverts", std::move(list)}});
}

Result<externalCommand> decodeCommand(const boost::json::value& value) {
    const auto* entry = value.if_object();
    const auto* program = entry ? entry->if_contains("program") : nullptr;
    const auto* args = entry ? entry->if_contains("args") : nullptr;
    if (!program || !program->is_string() || !args || !args->is_array()) return fail("malformed entry");
    externalCommand command{std::string(program->get_string()), {}};
    for (const auto& arg : args->get_array()) {
        if (!arg.is_string()) return fail("malformed entry");
        command.args.emplace_back(arg.get_string());
    }
    if (!isRouteRemoval(command)) return fail("not a route removal: " + command.program);
    return command;
}

// Every entry must pass, or nothing from the file runs.
Result<std::vector<externalCommand>> decodeState(std::string_view text) {
    boost::system::error_code ec;
    boost::json::value root = boost::json::parse(text, ec);
    if (ec) return fail("bad JSON: " + ec.message());
    const auto* list = root.is_object() ? root.get_object().if_contains("reverts") : nullptr;
    if (!list || !list->is_array()) return fail("no list of reverts");
    std::vector<externalCommand> reverts;
    for (const auto& value : list->get_array()) {
        auto command = decodeCommand(value);
        if (!command) return fail(command.error());
        reverts.push_back(std::move(*command));
    }
    return reverts;
}

Result<std::string> readStateFile(const std::filesystem::path& file) {
    std::error_code ec;
    auto status = std::filesystem::symlink_status(file, ec);
    if (ec || !std::filesystem::is_regular_file(status)) return fail("not a regular file");
    std::ifstream in(file, std::ios::binary);
    std::string text(maxStateBytes + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (in.bad() || (!in && !in.eof())) return fail("cannot read it");
    text.resize(static_cast<size_t>(in.gcount()));
    if (text.size() > maxStateBytes) return fail("larger than 64 KiB");
    return text;
}

std::string commandText(const externalCommand& command) {
    std::string text = command.program;
    for (const auto& arg : command.args) text += " " + arg;
    return text;
}

}  // namespace

struct undoList::impl {
    CommandRunner& runner;
    logSink log;
    std::filesystem::path stateFile;
    interfaceLock lock;
    std::mutex m;
    std::vector<externalCommand> reverts;  // oldest first
    bool reverted = false;

    void note(std::string_view line) const {
        if (log) log(printable(line));
    }

    // Newest first; returns how many succeeded.
    size_t runNewestFirst(const std::vector<externalCommand>& commands) {
        size_t succeeded = 0;
        for (auto it = commands.rbegin(); it != commands.rend(); ++it) {
            // Each in its own try: whatever one revert does, the older ones still run.
            auto done = catchingExceptions([&] { return run(runner, it->program, it->args); });
            if (done) {
                ++succeeded;
            } else {
                note("could not revert a network change: " + done.error().message());
            }
        }
        return succeeded;
    }

    // Written beside the real file and renamed over it, so a crash leaves the old list or the new.
    Result<void> saveState() {
        if (reverts.empty()) return removeState();
        auto temporary = stateFile;
        temporary += ".tmp";
        if (auto written = writePrivateFileSynced(temporary, encodeState(reverts)); !written) return written;
        return replaceFileSynced(temporary, stateFile);
    }

    void saveOrNote() {
        if (auto saved = saveState(); !saved) note(saved.error().message());
    }

    Result<void> removeState() {
        std::error_code ec;
        std::filesystem::remove(stateFile, ec);
        if (ec) return fail("remove " + stateFile.string() + ": " + ec.message());
        return {};
    }

    // What a process that no longer runs left behind: it holds no lock, so the file is stale.
    void replayLeftovers() {
        std::error_code ec;
        if (!std::filesystem::exists(std::filesystem::symlink_status(stateFile, ec))) return;
        auto text = readStateFile(stateFile);
        auto leftovers = text ? decodeState(*text) : Result<std::vector<externalCommand>>(fail(text.error()));
        if (!leftovers) {
            note("ignored the state file " + stateFile.string() + ": " + leftovers.error().message());
        } else if (!leftovers->empty()) {
            size_t removed = runNewestFirst(*leftovers);
            note("removed the network changes a previous run left behind (" + std::to_string(removed) + " of " +
                 std::to_string(leftovers->size()) + ")");
        }
        saveOrNote();  // nothing of ours is pending yet, so the file goes
    }
};

undoList::undoList(std::unique_ptr<impl> state) : state_(std::move(state)) {}

undoList::~undoList() { revertAll(); }

Result<std::unique_ptr<undoList>> undoList::open(CommandRunner& runner, std::string_view ifName,
                                                 const std::filesystem::path& folder, logSink log) {
    // The name becomes part of a path: nothing that could climb out of the folder.
    if (!validInterfaceName(ifName)) return fail("invalid interface name \"" + printable(ifName) + "\"");
    std::string key = stateKey(ifName);
    if (auto made = createPrivateFolders(folder); !made) return fail(wrap("state folder", made.error()));
    auto lock = interfaceLock::take(folder / (key + ".lock"));
    if (!lock) return fail(wrap("state folder", lock.error()));
    if (!*lock) return fail("interface " + std::string(ifName) + " is in use by another varux-vpn process");
    auto state = std::make_unique<impl>(runner, std::move(log), folder / (key + ".json"), std::move(**lock));
    state->replayLeftovers();
    return std::unique_ptr<undoList>(new undoList(std::move(state)));
}

Result<void> undoList::apply(const systemChange& change) {
    auto& s = *state_;
    std::lock_guard guard(s.m);
    if (s.reverted) return fail(commandText(change.apply) + ": the session's changes were already reverted");
    if (change.revert) {
        s.reverts.push_back(*change.revert);
        if (auto saved = s.saveState(); !saved) {
            s.reverts.pop_back();
            return fail(wrap("record revert", saved.error()));
        }
    }
    auto done = run(s.runner, change.apply.program, change.apply.args);
    if (done || change.mayFail) return {};
    if (change.revert) {
        s.reverts.pop_back();
        s.saveOrNote();  // a list that still names the revert only costs a failed removal at the next start
    }
    return fail(done.error());
}

void undoList::revertAll() {
    auto& s = *state_;
    std::lock_guard guard(s.m);
    if (s.reverted) return;
    s.reverted = true;
    s.runNewestFirst(s.reverts);
    s.reverts.clear();
    s.saveOrNote();
}

}  // namespace varux
