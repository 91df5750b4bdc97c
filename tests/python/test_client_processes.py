"""Clients in different processes at one scheduler. Client numbers count per
process, so each process has a client 0; ids and generated keys carry a token
of the process as well, or the second client would take over the first's
connection and be handed the first's results for its own keys."""

import os
import subprocess
import sys
import textwrap

import lorvik

CHILD = textwrap.dedent("""
    import sys
    sys.path[:0] = {paths!r}
    import lorvik
    base = int(sys.argv[2])
    with lorvik.Client(sys.argv[1]) as c:
        print("id", repr(c), flush=True)
        sys.stdin.readline()   # both are connected before either submits
        futures = [c.submit(abs, -(base + i)) for i in range(20)]
        print("keys", ",".join(f.key for f in futures), flush=True)
        print("results", ",".join(str(f.result(timeout=30)) for f in futures), flush=True)
        scattered = c.scatter([base])
        print("scattered", scattered[0].key, scattered[0].result(timeout=30), flush=True)
""")


def test_clients_of_two_processes_keep_their_connections_and_results():
    env = dict(os.environ)
    with lorvik.Scheduler("127.0.0.1:0", dashboard=False) as s:
        w = lorvik.Worker(s.address, nthreads=2)
        s.wait_for_workers(1, timeout=30)
        code = CHILD.format(paths=sys.path)
        children = [
            subprocess.Popen([sys.executable, "-c", code, s.address, str(base)], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
            for base in (1000, 2000)
        ]
        try:
            ids = [child.stdout.readline().split(None, 1)[1].strip() for child in children]
            for child in children:
                child.stdin.write("go\n")
                child.stdin.flush()
            outs = [child.communicate(timeout=60) for child in children]
        finally:
            for child in children:
                if child.poll() is None:
                    child.kill()
                    child.wait(timeout=10)
        w.close()
    assert ids[0] != ids[1], ids
    keys = []
    for base, child, (out, err) in zip((1000, 2000), children, outs):
        assert child.returncode == 0, err
        lines = dict(line.split(" ", 1) for line in out.splitlines())
        assert lines["results"] == ",".join(str(base + i) for i in range(20)), (lines, err)
        assert lines["scattered"].split()[1] == str(base)
        keys.append(set(lines["keys"].split(",")) | {lines["scattered"].split()[0]})
    # Same function, same place in each client's sequence: still two keys.
    assert not keys[0] & keys[1]
    # The generated keys keep the function's name as their prefix.
    assert all(k.startswith("abs-0-") for k in keys[0] if not k.startswith("scatter-"))
