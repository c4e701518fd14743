// The process's arguments as UTF-8 text, the program's invocation name first.
#pragma once

#include <string>
#include <vector>

namespace varux {

// argc and argv as main received them; on Windows they are read again from the wide
// command line, since argv there holds only what the ANSI code page can show.
std::vector<std::string> commandLineArguments(int argc, char** argv);

}  // namespace varux
