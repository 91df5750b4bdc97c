"""A fault-injecting TCP proxy for tests: each proxy listens on 127.0.0.1 with
a port the system picks and forwards every connection to one target; faults
act on the connections that are live when they are injected.

All proxies of a hub share one asyncio loop on a thread of its own; the hub's
methods are called from other threads and wait a bounded time for the loop.

Faults, per connection and per direction ("up": accepted side to target,
"down": target to accepted side):
- delay: every chunk waits `seconds` before it is forwarded, for `duration`;
- stall: the direction forwards nothing (and reads nothing, so the sender
  backs up) for `duration`; both directions at once, or one while the other
  flows;
- reset: both sockets are closed with a TCP reset;
- cut: the next chunk in the direction, if one comes within `duration`, is
  forwarded only in part, ending inside a frame of the wire protocol where
  the proxy can tell, and the connection is then reset.
"""

import asyncio
import collections
import random
import socket
import struct
import threading
import time

DIRECTIONS = ("up", "down")
# How long a hub call waits for its loop.
CALL_TIMEOUT = 10.0
# Frame types whose header is a type byte and a big-endian u32 body length;
# the data-transfer frame (type 1) delimits itself and is not followed.
_LENGTH_FRAMES = (0, 2)


class FrameTracker:
    """Follows frame boundaries of one direction while it can: a data-transfer
    frame, or a byte that is no frame type, ends the following."""

    def __init__(self):
        self.known = True
        self.remaining = 0  # body bytes of the current frame still to come
        self.header = b""  # a frame header cut between two chunks

    def feed(self, data):
        i = 0
        while self.known and i < len(data):
            if self.remaining:
                step = min(self.remaining, len(data) - i)
                self.remaining -= step
                i += step
                continue
            need = 5 - len(self.header)
            self.header += data[i : i + need]
            i += min(need, len(data) - i)
            if self.header[0] not in _LENGTH_FRAMES:
                self.known = False
                return
            if len(self.header) < 5:
                return
            self.remaining = struct.unpack(">I", self.header[1:5])[0]
            self.header = b""

    def cut_point(self, data, rng):
        """How many bytes of `data` to forward so that the stream ends inside
        a frame: within the current frame's body, or inside the first frame
        the chunk starts."""
        if self.known and (self.remaining or self.header):
            return rng.randrange(0, min(self.remaining or 1, len(data)))
        if self.known and len(data) >= 5:
            kind, length = data[0], struct.unpack(">I", data[1:5])[0]
            if kind in _LENGTH_FRAMES:
                return rng.randrange(1, min(5 + length, len(data)))
        return rng.randrange(1, len(data)) if len(data) > 1 else 0


class _Direction:
    def __init__(self):
        self.delay = 0.0
        self.delay_until = 0.0
        self.stalled_until = 0.0
        self.cut_until = 0.0  # the next chunk before this is cut
        self.frames = FrameTracker()


class _Connection:
    def __init__(self, proxy, client_writer):
        self.proxy = proxy
        self.client_writer = client_writer
        self.target_writer = None
        self.dirs = {d: _Direction() for d in DIRECTIONS}
        self.closed = False
        self.bytes = {d: 0 for d in DIRECTIONS}

    def writers(self):
        return [w for w in (self.client_writer, self.target_writer) if w is not None]

    def reset(self, why="reset"):
        """Both sockets go with a TCP reset (no linger)."""
        if self.closed:
            return
        self.proxy.hub.note(self.proxy, self, why)
        self.closed = True
        for w in self.writers():
            sock = w.get_extra_info("socket")
            if sock is not None:
                try:
                    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                except OSError:
                    pass
            w.transport.abort()
        self.proxy.connections.discard(self)

    def close(self):
        if self.closed:
            return
        self.proxy.hub.note(self.proxy, self, "closed")
        self.closed = True
        for w in self.writers():
            w.transport.close()
        self.proxy.connections.discard(self)


class Proxy:
    """One listening port; `address` is "127.0.0.1:port"."""

    def __init__(self, hub, name, target):
        self.hub = hub
        self.name = name
        self.target = target  # (host, port) or None: accepted connections are refused
        self.server = None
        self.port = None
        self.connections = set()
        self.accepted = 0

    @property
    def address(self):
        return f"127.0.0.1:{self.port}"

    async def _start(self):
        self.server = await asyncio.start_server(self._serve, "127.0.0.1", 0)
        self.port = self.server.sockets[0].getsockname()[1]

    async def _serve(self, reader, writer):
        conn = _Connection(self, writer)
        self.accepted += 1
        conn.number = self.accepted
        if self.target is None:
            conn.reset("refused: no target")
            return
        try:
            target_reader, target_writer = await asyncio.wait_for(asyncio.open_connection(*self.target), 5.0)
        except (OSError, asyncio.TimeoutError) as e:
            conn.reset(f"refused: target unreachable ({e!r})")
            return
        self.hub.note(self, conn, "accepted")
        conn.target_writer = target_writer
        self.connections.add(conn)
        pumps = [
            asyncio.ensure_future(self._pump(conn, "up", reader, target_writer)),
            asyncio.ensure_future(self._pump(conn, "down", target_reader, writer)),
        ]
        try:
            await asyncio.gather(*pumps, return_exceptions=True)
        finally:
            conn.close()

    async def _pump(self, conn, direction, reader, writer):
        d = conn.dirs[direction]
        rng = self.hub.rng
        while not conn.closed:
            now = time.monotonic()
            if d.stalled_until > now:
                await asyncio.sleep(min(d.stalled_until - now, 0.05))
                continue
            try:
                data = await reader.read(65536)
            except (OSError, asyncio.IncompleteReadError) as e:
                conn.reset(f"{direction} read failed: {e!r}")
                return
            if not data:
                self.hub.note(self, conn, f"{direction} end of stream")
                # A half close travels on; the other direction may still flow.
                if not conn.closed and writer.can_write_eof():
                    try:
                        writer.write_eof()
                    except OSError:
                        pass
                return
            while not conn.closed and d.stalled_until > time.monotonic():
                await asyncio.sleep(min(d.stalled_until - time.monotonic(), 0.05))
            if d.delay_until > time.monotonic():
                await asyncio.sleep(d.delay)
            if conn.closed:
                return
            if d.cut_until > time.monotonic():
                keep = d.frames.cut_point(data, rng)
                if keep:
                    writer.write(data[:keep])
                    try:
                        await asyncio.wait_for(writer.drain(), 1.0)
                    except (OSError, asyncio.TimeoutError):
                        pass
                conn.reset(f"{direction} cut after {keep} of {len(data)} bytes")
                return
            d.frames.feed(data)
            conn.bytes[direction] += len(data)
            writer.write(data)
            try:
                await writer.drain()
            except OSError as e:
                conn.reset(f"{direction} write failed: {e!r}")
                return

    # ---- faults, on the loop --------------------------------------------------

    def _live(self):
        return [c for c in self.connections if not c.closed and c.target_writer is not None]

    def _fault(self, kind, directions, seconds, duration):
        conns = self._live()
        now = time.monotonic()
        for c in conns:
            for name in directions:
                d = c.dirs[name]
                if kind == "delay":
                    d.delay, d.delay_until = seconds, now + duration
                elif kind == "stall":
                    d.stalled_until = now + duration
                elif kind == "cut":
                    d.cut_until = now + duration
                elif kind == "calm":
                    d.delay_until = d.stalled_until = d.cut_until = 0.0
            if kind != "calm":
                self.hub.note(self, c, f"fault {kind} {','.join(directions)} seconds={seconds} duration={duration}")
            if kind == "reset":
                c.reset("fault reset")
        return len(conns)


class ProxyHub:
    """The loop thread and its proxies. Close it in a `finally`."""

    def __init__(self, seed=0):
        self.rng = random.Random(seed)
        # What happened to which connection, for a failed run's diagnosis.
        self.events = collections.deque(maxlen=20000)
        self.loop = asyncio.new_event_loop()
        self.proxies = []
        self.thread = threading.Thread(target=self._run, name="fault-proxy", daemon=True)
        self.thread.start()

    def note(self, proxy, conn, what):
        self.events.append(f"{time.time():.3f} {proxy.name}@{proxy.port}#{getattr(conn, 'number', 0)} {what}")

    def _run(self):
        asyncio.set_event_loop(self.loop)
        self.loop.run_forever()

    def _call(self, coro):
        return asyncio.run_coroutine_threadsafe(coro, self.loop).result(CALL_TIMEOUT)

    def _call_soon(self, fn, *args):
        async def run():
            return fn(*args)

        return self._call(run())

    def add(self, name, target=None):
        """A new proxy forwarding to `target` ("host:port" or None)."""
        proxy = Proxy(self, name, _split(target) if target else None)
        self._call(proxy._start())
        self.proxies.append(proxy)
        return proxy

    def set_target(self, proxy, target):
        self._call_soon(setattr, proxy, "target", _split(target) if target else None)

    def fault(self, proxy, kind, directions=DIRECTIONS, seconds=0.0, duration=0.0):
        """Applies a fault to the proxy's live connections; how many it hit.
        A cut applies to the first chunk within `duration`; "calm" ends
        every fault still under way."""
        assert kind in ("delay", "stall", "reset", "cut", "calm"), kind
        return self._call_soon(proxy._fault, kind, tuple(directions), seconds, duration)

    def calm(self):
        """Ends the faults under way on every proxy."""
        for p in list(self.proxies):
            self.fault(p, "calm")

    def remove(self, proxy):
        """Stops accepting and resets the proxy's connections."""

        async def stop():
            proxy.server.close()
            for c in list(proxy.connections):
                c.reset("proxy removed")

        self._call(stop())
        if proxy in self.proxies:
            self.proxies.remove(proxy)

    def close(self):
        if not self.thread.is_alive():
            return

        async def stop():
            for p in self.proxies:
                p.server.close()
                for c in list(p.connections):
                    c.reset()
            tasks = [t for t in asyncio.all_tasks() if t is not asyncio.current_task()]
            for t in tasks:
                t.cancel()
            await asyncio.wait(tasks, timeout=2.0) if tasks else None

        try:
            self._call(stop())
        finally:
            self.loop.call_soon_threadsafe(self.loop.stop)
            self.thread.join(CALL_TIMEOUT)
            if not self.thread.is_alive():
                self.loop.close()


def _split(address):
    host, _, port = address.rpartition(":")
    return host, int(port)
