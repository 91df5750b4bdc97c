// Boost.JSON's compiled part, built into this library once (its header-only
// mode); everything that links the library shares it.
#include <boost/json/src.hpp>
