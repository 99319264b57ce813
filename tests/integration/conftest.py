"""The real servers the integration tests talk to: one private MariaDB per
test session, with the sample database "shop" and its users, and a loopback
OpenAI-protocol server with the scripted model per test."""
import pytest

from readme import readme_blocks
from loopback_model import LoopbackModel
from throwaway_mariadb import MariaDB, split_sql

# One user with an ordinary password, one whose password holds every
# character that has a meaning in a URI, and a space, and a reader whose
# statements the server cuts after 2 s: (password, privileges, limits).
USERS = {
    "app": ("app-password", "ALL PRIVILEGES", ""),
    "odd": ("p@ss: w/rd#1?%", "ALL PRIVILEGES", ""),
    "hasty": ("hasty-password", "SELECT", "MAX_STATEMENT_TIME 2"),
}
# The read-only user the agents connect as is made by the README's recipe,
# with this password in the place of its placeholder.
READER_PASSWORD = "reader-password"
API_KEY = "sk-loopback-0123456789abcdef"


def create_reader(server):
    placeholder = "'choose-a-password'"
    server.execute([
        (statement.replace("%", "%%").replace(placeholder, "%s"), (READER_PASSWORD,))
        if placeholder in statement else (statement, None)
        for statement in split_sql(readme_blocks()["reader.sql"])
    ])


@pytest.fixture(scope="session")
def mariadb_server(tmp_path_factory):
    with MariaDB(tmp_path_factory.mktemp("mariadb")) as server:
        server.load_sample()
        for user, (password, privileges, limits) in USERS.items():
            server.create_user(user, password, privileges, limits=limits)
        create_reader(server)
        yield server


@pytest.fixture
def mariadb(mariadb_server):
    """The session's server, running (a test before may have stopped it)."""
    mariadb_server.start()
    yield mariadb_server
    mariadb_server.start()


@pytest.fixture
def passwords():
    return {"reader": READER_PASSWORD, **{user: password for user, (password, *_) in USERS.items()}}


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
