#!/usr/bin/env python3
# A ping's and a login's wait at the test server while other sessions keep calls queued that each read a
# quarter of a million rows (TaskEnum of a project too large to list, refused with 21). Runs each server
# binary given, interleaved, and prints the 50th and 99th percentile and the worst of each wait in ms (a login
# that failed, busy or timed out, counts with the time it took).
#
#   bench/test_server/turn_latency.py [--rounds N] [--seconds S] [--sessions N] [--queued N] [--cpus LIST] BINARY...
import argparse, os, shutil, socket, sqlite3, struct, subprocess, sys, tempfile, threading, time

PING, PONG, LOGIN, LOGIN_REPLY, REPLY, PROJECT_CREATE, TASK_ENUM = 3, 4, 1, 2, 5, 20, 26
MAX_LIST = ((1 << 20) - 16) // 4


def frame(message, request, body=b""):
    return struct.pack("<IHHI", 8 + len(body), message, 0, request) + body


def text(value):
    data = value.encode("utf-16-le")
    return struct.pack("<I", len(data) // 2) + data


def read_frame(sock):
    head = b""
    while len(head) < 4:
        piece = sock.recv(4 - len(head))
        if not piece:
            raise ConnectionError("closed")
        head += piece
    (length,) = struct.unpack("<I", head)
    rest = b""
    while len(rest) < length:
        piece = sock.recv(length - len(rest))
        if not piece:
            raise ConnectionError("closed")
        rest += piece
    message, _, request = struct.unpack("<HHI", rest[:8])
    return message, request, rest[8:]


def login(port):
    sock = socket.create_connection(("127.0.0.1", port), timeout=60)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    sock.sendall(frame(LOGIN, 0, struct.pack("<I", 0x7502) + text("Main") + text("alice") + text("secret1")))
    message, _, body = read_frame(sock)
    if message != LOGIN_REPLY or struct.unpack("<i", body[:4])[0] != 0:
        raise RuntimeError("login failed")
    return sock


class Server:
    def __init__(self, binary, data, cpus):
        command = [binary, "--data", data, "--port", "0", "--database", "Main"]
        if cpus:
            command = ["taskset", "-c", cpus] + command
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        self.port = int(line.rsplit(":", 1)[1])

    def command(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        return self.process.stdout.readline().strip()

    def stop(self):
        self.process.terminate()
        self.process.wait(60)


def make_data(binary, folder):
    data = os.path.join(folder, "large.db")
    server = Server(binary, data, None)
    server.command("user add Main alice secret1")
    sock = login(server.port)
    sock.sendall(frame(PROJECT_CREATE, 1, text("Large")))
    _, _, body = read_frame(sock)
    project = struct.unpack("<iI", body[:8])[1]
    sock.close()
    server.stop()
    db = sqlite3.connect(data)
    db.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
               "INSERT INTO tasks(project, reference, created_by) SELECT ?, i, 1 FROM n", (MAX_LIST + 1, project))
    db.commit()
    db.close()
    return data, project


def percentiles(values):
    values = sorted(values)
    if not values:
        return "none"
    at = lambda q: values[min(len(values) - 1, int(q * len(values)))]
    return "p50 %.1f  p99 %.1f  max %.1f ms (%d)" % (at(0.5) * 1e3, at(0.99) * 1e3, values[-1] * 1e3, len(values))


def run(binary, data, project, args):
    copy = data + ".run"
    shutil.copyfile(data, copy)
    server = Server(binary, copy, args.cpus)
    stop = threading.Event()
    pings, logins = [], []

    def busy():
        sock = login(server.port)
        request = 1
        for _ in range(args.queued):
            sock.sendall(frame(TASK_ENUM, request, struct.pack("<I", project)))
            request += 1
        while not stop.is_set():
            read_frame(sock)
            sock.sendall(frame(TASK_ENUM, request, struct.pack("<I", project)))
            request += 1
        sock.close()

    # Logged in before the load starts, so that a server that holds logins still has its pings measured.
    probe = login(server.port)
    failed = [0]

    def pinger():
        sock = probe
        while not stop.is_set():
            start = time.monotonic()
            sock.sendall(frame(PING, 0))
            read_frame(sock)
            pings.append(time.monotonic() - start)
            time.sleep(0.02)

    def login_prober():
        while not stop.is_set():
            start = time.monotonic()
            try:
                login(server.port).close()
            except (OSError, RuntimeError):
                failed[0] += 1
            logins.append(time.monotonic() - start)
            time.sleep(0.2)

    threads = [threading.Thread(target=busy) for _ in range(args.sessions)]
    for thread in threads:
        thread.start()
    time.sleep(1)
    probes = [threading.Thread(target=pinger), threading.Thread(target=login_prober)]
    for thread in probes:
        thread.start()
    time.sleep(args.seconds)
    stop.set()
    for thread in probes + threads:
        thread.join(120)
    server.stop()
    os.unlink(copy)
    return pings, logins, failed[0]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--seconds", type=float, default=15)
    parser.add_argument("--sessions", type=int, default=8)
    parser.add_argument("--queued", type=int, default=64, help="calls each busy session keeps queued")
    parser.add_argument("--cpus", default=None, help="taskset list for the server")
    parser.add_argument("binaries", nargs="+")
    args = parser.parse_args()
    folder = tempfile.mkdtemp(prefix="turn_latency.")
    try:
        data, project = make_data(args.binaries[0], folder)
        for round in range(args.rounds):
            for binary in args.binaries:
                pings, logins, failed = run(binary, data, project, args)
                print("round %d %s\n  ping  %s\n  login %s, %d failed" % (round + 1, binary, percentiles(pings), percentiles(logins), failed),
                      flush=True)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
