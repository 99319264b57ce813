"""DatabaseConnector against a real MariaDB server through the real
SQLDatabase.from_uri, SQLAlchemy and PyMySQL."""
import pytest
from langchain_community.utilities import SQLDatabase

import orvantide
from throwaway_mariadb import free_port

D = orvantide.DatabaseConnector
TABLES = ["customers", "order_items", "orders", "products"]


@pytest.fixture
def connector(address, passwords):
    """A connector to the sample database, by default as "app" with its password."""
    def make(user="app", password=None, database="shop", host=address):
        return D(user, passwords[user] if password is None else password, host, database)
    return make


def assert_working(db):
    assert isinstance(db, SQLDatabase)
    assert sorted(db.get_usable_table_names()) == TABLES
    assert db.run("SELECT COUNT(*) FROM customers") == "[(12,)]"


@pytest.mark.parametrize("user", ["app", "odd"])
def test_connect_opens_a_working_database(connector, user):
    c = connector(user)
    assert c.connect() == {"connected": True, "message": "Connection successful"}
    assert_working(c.db)


@pytest.mark.parametrize("user", ["app", "odd"])
def test_getdbinstance_hands_out_a_working_database(connector, user):
    c = connector(user)
    db = c.getdbinstance()
    assert db is c.db
    assert_working(db)
    assert c.connection_status == {"connected": False, "message": None}


def test_wrong_password_is_reported_without_it(connector):
    password = "wrong p@ss/word?"
    c = connector(password=password)
    record = c.connect()
    assert record["connected"] is False
    assert "Access denied" in record["message"]
    assert password not in record["message"]
    assert c.getdbinstance() is None
    assert "Access denied" in c.connection_status["message"]


@pytest.mark.parametrize(
    "arguments, expected",
    [
        # The users may see "shop" alone, so any other name is refused.
        ({"database": "nowhere"}, "to database 'nowhere'"),
        # A "?" stays in the name instead of turning the rest into options.
        ({"database": "shop?local_infile=1"}, "to database 'shop%3Flocal_infile=1'"),
        ({"host": f"127.0.0.1:{free_port()}"}, "Can't connect"),
    ],
    ids=["unknown-database", "no-injected-options", "unreachable-port"],
)
def test_failures_are_recorded(connector, arguments, expected):
    c = connector(**arguments)
    for method in (c.connect, c.getdbinstance):
        method()
        assert expected in c.connection_status["message"]
    assert c.connection_status["connected"] is False
    assert c.db is None


def test_stopped_server_then_restarted(mariadb, connector):
    c = connector()
    c.connect()
    first = c.db
    mariadb.stop()
    record = c.connect()
    assert "Can't connect" in record["message"]
    assert record["connected"] is True and c.db is first
    mariadb.start()
    assert c.connect() == {"connected": True, "message": "Connection successful"}
    assert c.db is not first
    assert_working(c.db)
