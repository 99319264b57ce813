"""The database failing underneath connect and getdbinstance, for real: the
server killed in the middle of a login, a refused connection, a server that
accepts and then says nothing, and a restart. Each failure is recorded in
the status message without the password, nothing escapes, and the first
call after recovery succeeds."""
import re
import socket
import threading
from urllib.parse import quote, quote_plus

import pytest

import orvantide
from throwaway_mariadb import refused_port

D = orvantide.DatabaseConnector
SUCCESS = {"connected": True, "message": "Connection successful"}
LOST = "Lost connection to MySQL server"
# A server killed while the client logs in: which text PyMySQL gives depends
# on the moment the connection goes (lost, reset, or, with TLS offered, an
# EOF inside the handshake), but it is always one of its two lost-connection
# errors: 2013, lost during the exchange, or 2003, could not connect.
LOST_DURING_LOGIN = re.compile(r"\(pymysql\.err\.OperationalError\) \((2013|2003), ")


class KillingProxy:
    """Relays one connection to the server and kills the server (SIGKILL)
    as soon as the client answers its greeting, so that the client is in
    the middle of logging in when the server dies."""

    def __init__(self, server):
        self.server = server
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.address = f"127.0.0.1:{self.listener.getsockname()[1]}"
        self.killed = threading.Event()
        self.thread = threading.Thread(target=self.relay, daemon=True)
        self.thread.start()

    def relay(self):
        client, _ = self.listener.accept()
        with client, socket.create_connection((self.server.host, self.server.port)) as upstream:
            client.sendall(upstream.recv(65536))  # the server's greeting
            reply = client.recv(65536)           # the client's login
            self.server.process.kill()
            self.server.process.wait()
            self.killed.set()
            try:
                upstream.sendall(reply)
                client.sendall(upstream.recv(65536))
            except OSError:
                pass  # the dead server's end is gone; the client sees its end close

    def close(self):
        self.thread.join(30)
        self.listener.close()


class SilentServer:
    """Accepts connections and never sends a byte, until released."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.address = f"127.0.0.1:{self.listener.getsockname()[1]}"
        self.accepted = threading.Event()
        self.release = threading.Event()
        self.thread = threading.Thread(target=self.stall, daemon=True)
        self.thread.start()

    def stall(self):
        client, _ = self.listener.accept()
        self.accepted.set()
        self.release.wait(60)
        client.close()

    def close(self):
        self.release.set()
        self.thread.join(30)
        self.listener.close()


@pytest.fixture
def credentials(passwords):
    return lambda host, user="odd": D(user, passwords[user], host, "shop")


def assert_recorded_without_password(connector, passwords, expected):
    """`expected`: a text the message holds, or a pattern it starts with."""
    message = connector.connection_status["message"]
    if isinstance(expected, re.Pattern):
        assert expected.match(message), message
    else:
        assert expected in message, message
    # Not as given, nor in the forms a URL or a repr would show it in.
    for password in passwords.values():
        for form in {password, quote(password, safe=""), quote_plus(password), repr(password)}:
            assert form not in message, (form, message)


def test_server_killed_during_login(mariadb, credentials, passwords, address):
    proxy = KillingProxy(mariadb)
    connector = credentials(proxy.address)
    record = connector.connect()
    proxy.close()
    assert proxy.killed.is_set() and not mariadb.running
    assert record["connected"] is False and connector.db is None
    assert_recorded_without_password(connector, passwords, LOST_DURING_LOGIN)

    # While it is down, the real address is refused; once back, it works.
    direct = credentials(address)
    direct.connect()
    assert_recorded_without_password(direct, passwords, "Can't connect")
    mariadb.start()
    assert direct.connect() == SUCCESS
    assert direct.db.run("SELECT COUNT(*) FROM customers") == "[(12,)]"


@pytest.mark.parametrize("method", ["connect", "getdbinstance"])
def test_refused_connection(credentials, passwords, method):
    with refused_port() as port:
        connector = credentials(f"127.0.0.1:{port}")
        getattr(connector, method)()
    assert connector.db is None
    assert_recorded_without_password(connector, passwords, "Connection refused")


@pytest.mark.parametrize("method", ["connect", "getdbinstance"])
def test_server_that_never_answers(mariadb, credentials, passwords, address, method):
    silent = SilentServer()
    connector = credentials(silent.address)
    call = threading.Thread(target=getattr(connector, method), daemon=True)
    call.start()
    try:
        assert silent.accepted.wait(30)
        # Without a word from the server the login just waits...
        call.join(1)
        assert call.is_alive()
        assert connector.connection_status == {"connected": False, "message": None}
    finally:
        # ...until the server hangs up, which the test does after a while.
        silent.close()
    call.join(30)
    assert not call.is_alive()
    assert connector.db is None
    assert_recorded_without_password(connector, passwords, LOST)

    # The same connector, pointed at the real server, then succeeds.
    connector.db_host = address
    assert getattr(connector, method)() is not None
    assert connector.db is not None
    if method == "connect":
        assert connector.connection_status == SUCCESS
