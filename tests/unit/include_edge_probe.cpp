// Builds only for a target that links the netcfg library (see CMakeLists.txt).
#include "netcfg/process_runner.h"

int includeEdgeProbe() { return 0; }
