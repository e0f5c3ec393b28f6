# The load tool's users for the clients-held comparison: each holds one TCP connection to the loopback
# echo server and exchanges one byte every 0.1 s, reported to the tool's statistics like any request.
import os
import socket
import time

from locust import User, constant_pacing, events, task

ECHO_PORT = int(os.environ.get("ECHO_PORT", "50300"))


class EchoUser(User):
    wait_time = constant_pacing(0.1)

    def on_start(self):
        self.connection = socket.create_connection(("127.0.0.1", ECHO_PORT))
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def on_stop(self):
        self.connection.close()

    @task
    def exchange(self):
        start = time.perf_counter()
        exception = None
        try:
            self.connection.sendall(b"x")
            if self.connection.recv(1) != b"x":
                raise ConnectionError("echo lost")
        except OSError as error:
            exception = error
        events.request.fire(request_type="tcp", name="echo", response_time=(time.perf_counter() - start) * 1000.0,
                            response_length=1, exception=exception, context={})
