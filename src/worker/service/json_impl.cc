// Boost.JSON's compiled part, once for the worker service (header-only use).
#include <boost/json/src.hpp>
