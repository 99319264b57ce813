"""The real servers the integration tests talk to: one private MariaDB per
test session, with the sample database "shop" and its users, and a loopback
OpenAI-protocol server with the scripted model per test."""
import pytest

from loopback_model import LoopbackModel
from throwaway_mariadb import MariaDB

# One user with an ordinary password, one whose password holds every
# character that has a meaning in a URI, and a space, and the read-only user
# an agent connects as.
USERS = {
    "app": ("app-password", "ALL PRIVILEGES"),
    "odd": ("p@ss: w/rd#1?%", "ALL PRIVILEGES"),
    "reader": ("reader-password", "SELECT"),
}
API_KEY = "sk-loopback-0123456789abcdef"


@pytest.fixture(scope="session")
def mariadb_server(tmp_path_factory):
    with MariaDB(tmp_path_factory.mktemp("mariadb")) as server:
        server.load_sample()
        for user, (password, privileges) in USERS.items():
            server.create_user(user, password, privileges)
        yield server


@pytest.fixture
def mariadb(mariadb_server):
    """The session's server, running (a test before may have stopped it)."""
    mariadb_server.start()
    yield mariadb_server
    mariadb_server.start()


@pytest.fixture
def passwords():
    return {user: password for user, (password, _) in USERS.items()}


@pytest.fixture
def address(mariadb):
    return f"{mariadb.host}:{mariadb.port}"


@pytest.fixture
def api_key():
    return API_KEY


@pytest.fixture
def model_server(api_key):
    with LoopbackModel(api_key) as server:
        yield server
