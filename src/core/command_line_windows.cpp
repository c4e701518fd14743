/*
 * Rebuilds the arguments by splitting the wide command line and converting each one to UTF-8 with
 * narrow; if splitting fails, argv is copied as given.
 */
#include "core/command_line.h"

#include <windows.h>
#include <shellapi.h>

#include "base/windows_text.h"

namespace varux {

std::vector<std::string> commandLineArguments(int argc, char** argv) {
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr) return {argv, argv + argc};
    std::vector<std::string> args;
    for (int i = 0; i < count; ++i) args.push_back(narrow(wide[i]));
    LocalFree(wide);
    return args;
}

}  // namespace varux
