#include "netcfg/process_runner.h"

#include "base/text.h"

namespace varux {
namespace {

std::string exitStatusText(int status) { return "exit status " + std::to_string(status); }

std::string joined(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& arg : args) {
        if (!out.empty()) out += ' ';
        out += arg;
    }
    return out;
}

// One argument as the Microsoft C runtime splits command lines: backslashes are
// literal except in front of a double quote, where they and the quote are escaped.
void appendQuoted(std::string& out, std::string_view arg) {
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
        out += arg;
        return;
    }
    out += '"';
    size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        backslashes = 0;
        out += c;
    }
    out.append(2 * backslashes, '\\');  // so that the closing quote stays a quote
    out += '"';
}

}  // namespace

Result<void> run(CommandRunner& runner, const std::string& program, const std::vector<std::string>& args) {
    auto result = runner.exec(program, args);
    if (result && result->exitStatus == 0) return {};
    // A fresh error: the command line and the tool's own words say everything.
    std::string reason = result ? exitStatusText(result->exitStatus) : result.error().message();
    std::string output = result ? trim(result->output) : std::string();
    return fail(program + " " + joined(args) + " failed: " + reason + " (" + output + ")");
}

Result<std::string> queryOutput(CommandRunner& runner, const externalCommand& query) {
    auto result = runner.exec(query.program, query.args);
    if (!result) return fail(result.error());
    if (result->exitStatus != 0) return fail(exitStatusText(result->exitStatus));
    return std::move(result->output);
}

std::string windowsCommandLine(std::string_view programPath, const std::vector<std::string>& args) {
    // The program path is parsed by other rules (no escapes); system paths hold no quotes.
    std::string line = "\"" + std::string(programPath) + "\"";
    for (const auto& arg : args) {
        line += ' ';
        appendQuoted(line, arg);
    }
    return line;
}

}  // namespace varux
