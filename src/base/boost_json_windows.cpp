// The Windows build has no compiled Boost.JSON library: its sources are built here, once.
#include <boost/json/src.hpp>
