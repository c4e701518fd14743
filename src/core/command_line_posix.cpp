/*
 * Copies argv whole into strings, the program's invocation name first.
 */
#include "core/command_line.h"

namespace varux {

std::vector<std::string> commandLineArguments(int argc, char** argv) { return {argv, argv + argc}; }

}  // namespace varux
