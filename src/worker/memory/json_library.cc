// Boost.JSON's compiled part, for the death-dump reader (used header-only).
#include <boost/json/src.hpp>
