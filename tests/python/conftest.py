import os
import sys

# Tests import the package laid out by the development build (build/python),
# unless LORVIK_TEST_INSTALLED asks for the installed one.
if not os.environ.get("LORVIK_TEST_INSTALLED"):
    here = os.path.dirname(os.path.abspath(__file__))
    build_pkg = os.path.join(here, "..", "..", os.environ.get("LORVIK_BUILD_DIR", "build"), "python")
    sys.path.insert(0, os.path.abspath(build_pkg))

# No cloud metadata probe from tests: off, and pointed at a closed loopback
# port besides. The probe's own tests enable it against a fake server.
os.environ.setdefault("LORVIK_CLOUD_DETECT", "0")
os.environ.setdefault("LORVIK_CLOUD_METADATA_ENDPOINT", "127.0.0.1:9")

# Workers stopped by a test write their death dumps here rather than into the
# per-user directory, where a later run (or a benchmark) would read them back
# as a prior incarnation's death.
if "LORVIK_DEATH_DUMP_DIR" not in os.environ:
    import atexit
    import shutil
    import tempfile

    _dump_dir = tempfile.mkdtemp(prefix="lorvik-test-dumps-")
    os.environ["LORVIK_DEATH_DUMP_DIR"] = _dump_dir
    atexit.register(shutil.rmtree, _dump_dir, True)
