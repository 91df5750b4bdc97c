import os
import sys

# Tests import the package laid out by the development build (build/python),
# unless LORVIK_TEST_INSTALLED asks for the installed one.
if not os.environ.get("LORVIK_TEST_INSTALLED"):
    here = os.path.dirname(os.path.abspath(__file__))
    build_pkg = os.path.join(here, "..", "..", os.environ.get("LORVIK_BUILD_DIR", "build"), "python")
    sys.path.insert(0, os.path.abspath(build_pkg))
