# The load tool's users doing what the stress tester's clients do, over gevent sockets in the SDK's wire
# protocol: log in as the SDK test user of a client number, hold the session with the SDK's pings (one
# after 15 s without a byte either way; 45 s without a byte from the server = lost), log out (close) when
# the session time is over, wait the reconnect delay, log in again.
#
# Settings from the environment, as the tester reads them:
#   SDK_PORT (required), SDK_HOST (127.0.0.1), SDK_DATABASE (Bench), SDK_PASSWORD (loadtest),
#   SDK_USER_PATTERN (SDK_TestUser_{:04d}), CLIENTS_FROM (0): the first client number,
#   MIN_SESSION / MAX_SESSION (-1 / -1), MIN_DELAY / MAX_DELAY (0 / -1), in whole seconds, drawn as the
#   tester draws them: a maximum below 0 holds for good (session) or logs in again at once (delay); else
#   a whole number of seconds from [minimum, maximum), or the minimum when the maximum is not above it.
#   SDK_USER_NAMES: a file of user names, one a line, used in turn instead of the pattern (the names the
#   tester's clients logged in with, so that both log in as the same users).
#   LOGIN_COUNT_FILE: when set, the number of logins so far is written there every second.
import itertools
import os
import random
import struct
import time

import gevent
from gevent import socket
from locust import User, events, task

HOST = os.environ.get("SDK_HOST", "127.0.0.1")
PORT = int(os.environ["SDK_PORT"])
DATABASE = os.environ.get("SDK_DATABASE", "Bench")
PASSWORD = os.environ.get("SDK_PASSWORD", "loadtest")
USER_PATTERN = os.environ.get("SDK_USER_PATTERN", "SDK_TestUser_{:04d}")
MIN_SESSION = int(os.environ.get("MIN_SESSION", "-1"))
MAX_SESSION = int(os.environ.get("MAX_SESSION", "-1"))
MIN_DELAY = int(os.environ.get("MIN_DELAY", "0"))
MAX_DELAY = int(os.environ.get("MAX_DELAY", "-1"))
LOGIN_COUNT_FILE = os.environ.get("LOGIN_COUNT_FILE")

SDK_VERSION = 0x7502
MSG_LOGIN, MSG_LOGIN_REPLY, MSG_PING, MSG_PONG = 1, 2, 3, 4
PING_INTERVAL = 15.0
SILENCE_LIMIT = 45.0
LOGIN_TIMEOUT = 120.0
PING_FRAME = struct.pack("<IHHI", 8, MSG_PING, 0, 0)

client_numbers = itertools.count(int(os.environ.get("CLIENTS_FROM", "0")))
USER_NAMES = None
if os.environ.get("SDK_USER_NAMES"):
    with open(os.environ["SDK_USER_NAMES"]) as names:
        USER_NAMES = [line.strip() for line in names if line.strip()] or None
logins = 0


def draw(minimum, maximum):
    if maximum > minimum:
        return minimum + random.randrange(maximum - minimum)
    return minimum


def text(value):
    units = value.encode("utf-16-le")
    return struct.pack("<I", len(units) // 2) + units


def login_frame(user):
    body = struct.pack("<I", SDK_VERSION) + text(DATABASE) + text(user) + text(PASSWORD)
    return struct.pack("<IHHI", 8 + len(body), MSG_LOGIN, 0, 0) + body


class Frames:
    """Splits received bytes into (message, request, body) frames."""

    def __init__(self):
        self.pending = b""

    def feed(self, data):
        self.pending += data
        frames = []
        while len(self.pending) >= 4:
            (length,) = struct.unpack_from("<I", self.pending)
            if length < 8 or length > (1 << 20):
                raise ConnectionError("bad frame")
            if len(self.pending) < 4 + length:
                break
            message, _zero, request = struct.unpack_from("<HHI", self.pending, 4)
            frames.append((message, request, self.pending[12 : 4 + length]))
            self.pending = self.pending[4 + length :]
        return frames


def write_login_count():
    while True:
        gevent.sleep(1.0)
        with open(LOGIN_COUNT_FILE + ".tmp", "w") as out:
            out.write(f"{logins}\n")
        os.replace(LOGIN_COUNT_FILE + ".tmp", LOGIN_COUNT_FILE)


@events.init.add_listener
def on_init(environment, **_kwargs):
    if LOGIN_COUNT_FILE:
        gevent.spawn(write_login_count)


class SdkUser(User):
    def on_start(self):
        number = next(client_numbers)
        self.user_name = USER_NAMES[number % len(USER_NAMES)] if USER_NAMES else USER_PATTERN.format(number)

    def fire(self, name, start, exception=None):
        events.request.fire(request_type="sdk", name=name, response_time=(time.perf_counter() - start) * 1000.0,
                            response_length=0, exception=exception, context={})

    def log_in(self):
        """A connected socket with its session open, or None (the failure reported)."""
        start = time.perf_counter()
        connection = None
        try:
            connection = socket.create_connection((HOST, PORT), timeout=10.0)
            connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            connection.sendall(login_frame(self.user_name))
            connection.settimeout(LOGIN_TIMEOUT)
            frames = Frames()
            while True:
                data = connection.recv(4096)
                if not data:
                    raise ConnectionError("closed before the login answer")
                for message, request, body in frames.feed(data):
                    if message != MSG_LOGIN_REPLY or request != 0 or len(body) != 8:
                        raise ConnectionError("bad login answer")
                    result, _resource = struct.unpack("<iI", body)
                    if result != 0:
                        raise ConnectionError(f"login refused: {result}")
                    self.frames = frames
                    global logins
                    logins += 1
                    self.fire("login", start)
                    return connection
        except (OSError, ConnectionError) as error:
            if connection:
                connection.close()
            self.fire("login", start, error)
            return None

    def hold(self, connection, seconds):
        """Keeps the session until `seconds` have passed (None: for good) or it is lost."""
        now = time.monotonic()
        end = None if seconds is None else now + seconds
        last_sent = last_received = now
        while True:
            now = time.monotonic()
            if end is not None and now >= end:
                return
            if now - last_received >= SILENCE_LIMIT:
                self.fire("lost", now, ConnectionError("silence"))
                return
            if now - last_sent >= PING_INTERVAL and now - last_received >= PING_INTERVAL:
                connection.sendall(PING_FRAME)
                last_sent = now
            due = [last_received + SILENCE_LIMIT, max(last_sent, last_received) + PING_INTERVAL]
            if end is not None:
                due.append(end)
            connection.settimeout(max(min(due) - now, 0.001))
            try:
                data = connection.recv(4096)
            except socket.timeout:
                continue
            if not data:
                self.fire("lost", now, ConnectionError("closed by the server"))
                return
            last_received = time.monotonic()
            for message, _request, body in self.frames.feed(data):
                if message != MSG_PONG or body:
                    raise ConnectionError("unexpected frame")

    @task
    def session(self):
        connection = self.log_in()
        if connection is None:
            gevent.sleep(0.1)  # the tester's next step
            return
        try:
            self.hold(connection, None if MAX_SESSION < 0 else draw(MIN_SESSION, MAX_SESSION))
        except (OSError, ConnectionError) as error:
            self.fire("lost", time.perf_counter(), error)
        finally:
            connection.close()
        if MAX_DELAY >= 0:
            gevent.sleep(draw(MIN_DELAY, MAX_DELAY))
