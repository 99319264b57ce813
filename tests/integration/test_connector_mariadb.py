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


# PyMySQL sends a password as Latin-1; the server compares it with the bytes
# the password was set with, which depend on the connection that set it.
@pytest.mark.parametrize("password, set_over, expected", [
    ("plain ASCII: @/#?%", "utf8mb4", "Connection successful"),
    ("pässwörd", "latin1", "Connection successful"),
    ("pässwörd", "utf8mb4", "Access denied for user 'latin'"),
], ids=["ascii", "latin-1-set-as-latin-1", "latin-1-set-as-utf-8"])
def test_which_passwords_work(mariadb, address, password, set_over, expected):
    mariadb.execute([("CREATE USER 'latin'@'%%' IDENTIFIED BY %s", (password,)),
                     ("GRANT SELECT ON shop.* TO 'latin'@'%%'", ())], charset=set_over)
    try:
        record = D("latin", password, address, "shop").connect()
        assert expected in record["message"]
        assert password not in record["message"]
    finally:
        mariadb.execute("DROP USER 'latin'@'%'")


def test_a_database_name_with_a_question_mark_cannot_be_reached(mariadb, connector):
    mariadb.execute("CREATE DATABASE `sh?p`; GRANT ALL PRIVILEGES ON `sh?p`.* TO 'app'@'%'")
    try:
        record = connector(database="sh?p").connect()
        assert record["connected"] is False
        # The server is asked for the escaped name, which is not the database's.
        assert "to database 'sh%3Fp'" in record["message"]
    finally:
        mariadb.execute("DROP DATABASE `sh?p`")


def test_connect_then_getdbinstance_opens_two_databases(connector):
    c = connector()
    c.connect()
    first = c.db
    second = c.getdbinstance()
    assert second is c.db and second is not first
    assert second._engine is not first._engine
    assert_working(first)
    assert_working(second)
