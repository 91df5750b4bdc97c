"""The cloud probe end to end, against a fake metadata service on 127.0.0.1
(the probe's own traffic never leaves the machine): a scheduler bound to
0.0.0.0 shows provider and region in its dashboard updates and a worker
bound to 0.0.0.0 registers its instance type; switched off, the service sees
no connection at all."""

import http.server
import os
import subprocess
import sys
import textwrap
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
TIMEOUT = 90


class FakeMetadata(http.server.ThreadingHTTPServer):
    """The AWS answers, behind the session token the PUT hands out."""

    daemon_threads = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), Handler)
        self.requests = []
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self.serve_forever, daemon=True)
        self.thread.start()

    @property
    def endpoint(self):
        return f"127.0.0.1:{self.server_address[1]}"

    def close(self):
        self.shutdown()
        self.server_close()
        self.thread.join(timeout=10)


class Handler(http.server.BaseHTTPRequestHandler):
    ANSWERS = {"/latest/meta-data/placement/region": b"eu-west-1",
               "/latest/meta-data/instance-type": b"m5.large"}

    def log_message(self, *args):
        pass

    def answer(self, status, body=b""):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)

    def note(self):
        with self.server.lock:
            self.server.requests.append((self.command, self.path, dict(self.headers)))

    def do_PUT(self):
        self.note()
        ttl = self.headers.get("X-aws-ec2-metadata-token-ttl-seconds")
        if self.path == "/latest/api/token" and ttl:
            self.answer(200, b"tok-1")
        else:
            self.answer(404)

    def do_GET(self):
        self.note()
        body = self.ANSWERS.get(self.path)
        if body is None:
            self.answer(404)
        elif self.headers.get("X-aws-ec2-metadata-token") != "tok-1":
            self.answer(401)
        else:
            self.answer(200, body)


CHILD = """
import base64, json, os, socket, sys, time, urllib.parse
sys.path.insert(0, %r)
import conftest, lorvik

def updates(url, deadline):
    host, port = urllib.parse.urlsplit(url).hostname, urllib.parse.urlsplit(url).port
    sock = socket.create_connection((host, port), timeout=10)
    key = base64.b64encode(os.urandom(16)).decode()
    sock.sendall((f"GET /ws HTTP/1.1\\r\\nHost: {host}:{port}\\r\\nUpgrade: websocket\\r\\n"
                  f"Connection: Upgrade\\r\\nSec-WebSocket-Key: {key}\\r\\nSec-WebSocket-Version: 13\\r\\n\\r\\n").encode())
    pending = b""
    def take(n):
        nonlocal pending
        while len(pending) < n:
            chunk = sock.recv(1 << 20)
            if not chunk:
                raise EOFError
            pending += chunk
        out, pending = pending[:n], pending[n:]
        return out
    while b"\\r\\n\\r\\n" not in pending:
        pending += sock.recv(4096)
    pending = pending.split(b"\\r\\n\\r\\n", 1)[1]
    while time.monotonic() < deadline:
        head = take(2)
        size = head[1] & 127
        if size == 126:
            size = int.from_bytes(take(2), "big")
        elif size == 127:
            size = int.from_bytes(take(8), "big")
        data = take(size)
        if head[0] & 15 == 1:
            yield data.decode()

s = lorvik.Scheduler("0.0.0.0:0", dashboard=True, dashboard_address="127.0.0.1:0")
port = s.address.rsplit(":", 1)[1]
w = lorvik.Worker(f"127.0.0.1:{port}", listen_address=%r)
s.wait_for_workers(1, timeout=30)
seen = {"cloud": False, "region": False, "instance_type": False}
for text in updates(s.dashboard_address, time.monotonic() + 30):
    seen["cloud"] |= '"cloud":"aws"' in text
    seen["region"] |= '"region":"eu-west-1"' in text
    seen["instance_type"] |= '"instance_type":"m5.large"' in text
    if all(seen.values()) or not %r:
        break
print(json.dumps(seen), flush=True)
w.close()
s.close()
"""


def run_child(fake, detect, worker_listen="0.0.0.0:0"):
    env = dict(os.environ, LORVIK_CLOUD_DETECT="1" if detect else "0",
               LORVIK_CLOUD_METADATA_ENDPOINT=fake.endpoint, LORVIK_SUMMARY="off")
    script = textwrap.dedent(CHILD % (HERE, worker_listen, detect))
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, timeout=TIMEOUT, env=env, cwd=HERE)
    assert out.returncode == 0, out.stderr.decode(errors="replace")
    import json
    return json.loads(out.stdout.decode().strip().splitlines()[-1])


def test_a_scheduler_and_a_worker_on_any_address_learn_where_they_run():
    fake = FakeMetadata()
    try:
        seen = run_child(fake, detect=True)
        assert seen == {"cloud": True, "region": True, "instance_type": True}
        puts = [r for r in fake.requests if r[0] == "PUT"]
        assert puts and all(r[2].get("X-aws-ec2-metadata-token-ttl-seconds") == "60" for r in puts)
    finally:
        fake.close()


def test_switched_off_the_metadata_service_sees_nothing():
    fake = FakeMetadata()
    try:
        seen = run_child(fake, detect=False)
        assert seen == {"cloud": False, "region": False, "instance_type": False}
        assert fake.requests == []
    finally:
        fake.close()
