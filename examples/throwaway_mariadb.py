"""A private, throwaway MariaDB server for the tests and the demo.

It lives in a directory of its own (data, socket, log), listens on
127.0.0.1 at a port reserved for it and is administered as root over its own
socket, so it never touches a server the machine may already run.
"""
import contextlib
import shutil
import socket
import subprocess
import tempfile
import time
from pathlib import Path

import pymysql

SAMPLE_SQL = Path(__file__).with_name("sample.sql")
# The read-only user of the README's reader.sql.
READER_PRIVILEGES = "SELECT"
READER_LIMITS = "MAX_STATEMENT_TIME 10 MAX_USER_CONNECTIONS 5"


# The longest path a Unix socket can have (sun_path, less its final NUL).
SOCKET_PATH_MAX = 107


def reserve_port(host="127.0.0.1"):
    """A socket bound to a port of `host` that the kernel chose, and not
    listening. While it stays open the kernel gives that port to no other
    socket (neither to a bind to port 0 nor to an outgoing connection), a
    connection to it is refused, and a server that sets SO_REUSEADDR, as
    mariadbd does, can still listen there."""
    reservation = socket.socket()
    reservation.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    reservation.bind((host, 0))
    return reservation


@contextlib.contextmanager
def refused_port(host="127.0.0.1"):
    """A port of `host` that refuses connections for as long as the block runs."""
    with reserve_port(host) as reservation:
        yield reservation.getsockname()[1]


def find_program(name):
    found = shutil.which(name) or shutil.which(name, path="/usr/sbin:/usr/bin:/sbin:/bin")
    if found is None:
        raise RuntimeError(f"{name} not found: install Debian's mariadb-server package")
    return found


class MariaDB:
    host = "127.0.0.1"

    def __init__(self, directory):
        self.directory = Path(directory)
        self.datadir = self.directory / "data"
        self.socket = self.directory / "mariadb.sock"
        # A folder too deep for a socket path gets its socket in a short
        # private folder instead, removed with the server.
        self.socket_directory = None
        if len(str(self.socket.absolute())) > SOCKET_PATH_MAX:
            self.socket_directory = Path(tempfile.mkdtemp(prefix="mariadb-", dir="/tmp"))
            self.socket = self.socket_directory / "mariadb.sock"
        self.log = self.directory / "error.log"
        # The port is the server's from now until it is closed, also while it
        # is stopped, so that no other program takes it in between.
        self.reservation = reserve_port(self.host)
        self.port = self.reservation.getsockname()[1]
        self.process = None

    def install(self):
        """Initialises the data directory with a root that logs in by socket only."""
        self.directory.mkdir(parents=True, exist_ok=True)
        subprocess.run(
            # The bootstrap server's temporary tables go in this server's own
            # folder: in a shared /tmp, installs running at the same time
            # fail on each other's ("Unknown table 'mysql.tmp_user_sys'").
            [
                find_program("mariadb-install-db"),
                "--no-defaults",
                f"--datadir={self.datadir}",
                f"--tmpdir={self.directory}",
                "--user=root",
                "--auth-root-authentication-method=socket",
                "--skip-test-db",
            ],
            check=True,
            capture_output=True,
            timeout=240,
        )

    def start(self, timeout=60):
        if self.running:
            return
        self.process = subprocess.Popen(
            [find_program("mariadbd"), "--no-defaults", f"--datadir={self.datadir}",
             f"--socket={self.socket}", f"--port={self.port}", f"--bind-address={self.host}",
             f"--pid-file={self.directory / 'mariadb.pid'}", f"--log-error={self.log}",
             f"--tmpdir={self.directory}", "--user=root", "--skip-name-resolve",
             "--innodb-buffer-pool-size=16M", "--skip-log-bin",
             # A server on loopback has no use for TLS, and MariaDB 11.4 and
             # later make a new certificate at every start when none is
             # configured: 15 s on an idle i386 core, over a minute on a
             # busy one.
             "--skip-ssl"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        )
        deadline = time.monotonic() + timeout
        while True:
            if self.answers():
                self.admin().close()
                return
            if self.process.poll() is not None or time.monotonic() > deadline:
                log = self.log.read_text(errors="replace") if self.log.exists() else ""
                self.stop()
                raise RuntimeError(f"MariaDB did not start:\n{log[-4000:]}")
            time.sleep(0.1)

    def answers(self):
        """Whether the server accepts connections on its socket yet."""
        with socket.socket(socket.AF_UNIX) as probe:
            try:
                probe.connect(str(self.socket))
            except OSError:
                return False
        return True

    def stop(self, timeout=60):
        """Shuts the server down cleanly, or kills it when it will not go."""
        if self.process is None:
            return
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process = None

    @property
    def running(self):
        return self.process is not None and self.process.poll() is None

    def admin(self, database=None, charset="utf8mb4"):
        return pymysql.connect(unix_socket=str(self.socket), user="root", database=database,
                               charset=charset, autocommit=True, connect_timeout=5)

    def execute(self, statements, database=None, charset="utf8mb4"):
        """Runs `statements` (one string, or (sql, args) pairs) as root, over a
        connection with `charset`."""
        if isinstance(statements, str):
            statements = [(statement, None) for statement in split_sql(statements)]
        connection = self.admin(database, charset)
        try:
            with connection.cursor() as cursor:
                for statement, args in statements:
                    cursor.execute(statement, args)
        finally:
            connection.close()

    def count(self, table, database="shop"):
        """The number of rows of `table`, as root sees it."""
        connection = self.admin(database)
        try:
            with connection.cursor() as cursor:
                cursor.execute(f"SELECT COUNT(*) FROM `{table}`")
                return cursor.fetchone()[0]
        finally:
            connection.close()

    def load_sample(self):
        """Creates the sample database "shop"."""
        self.execute(SAMPLE_SQL.read_text())

    def create_user(self, user, password, privileges, database="shop", limits=""):
        """Creates `user` with `privileges` on `database`, and the per-user
        resource `limits` ("MAX_STATEMENT_TIME 10 MAX_USER_CONNECTIONS 5")."""
        # Only the privilege list and the limits are spliced into the
        # statements, and they come from the caller's code; the name and
        # password travel as parameters.
        self.execute([
            (f"CREATE USER %s@'%%' IDENTIFIED BY %s{' WITH ' + limits if limits else ''}",
             (user, password)),
            (f"GRANT {privileges} ON `{database}`.* TO %s@'%%'", (user,)),
        ])

    def create_reader(self, password):
        """Creates the read-only user "reader" of the README's reader.sql."""
        self.create_user("reader", password, READER_PRIVILEGES, limits=READER_LIMITS)

    def close(self):
        """Stops the server and gives up its port and its socket's folder."""
        self.stop()
        self.reservation.close()
        if self.socket_directory is not None:
            shutil.rmtree(self.socket_directory, ignore_errors=True)

    def __enter__(self):
        try:
            self.install()
            self.start()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc_info):
        self.close()


def split_sql(script):
    """The statements of a script without comments, split at ";"."""
    lines = [line for line in script.splitlines() if not line.lstrip().startswith("--")]
    return [statement.strip() for statement in "\n".join(lines).split(";") if statement.strip()]
