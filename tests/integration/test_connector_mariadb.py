"""DatabaseConnector against a real MariaDB server through the real
SQLDatabase.from_uri, SQLAlchemy and PyMySQL."""
import pytest
import sqlalchemy
from langchain_community.utilities import SQLDatabase

import orvantide
from throwaway_mariadb import refused_port

D = orvantide.DatabaseConnector
# The URI carries a "?" of the database name as "%3F". SQLAlchemy 2.1 reads
# it back as "?"; 2.0 left the name escaped, so the server was asked for that.
DECODES_DATABASE = tuple(map(int, sqlalchemy.__version__.split(".")[:2])) >= (2, 1)


def as_asked(database):
    """The database name the server is asked for."""
    return database if DECODES_DATABASE else database.replace("?", "%3F")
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
        ({"database": "shop?local_infile=1"}, f"to database '{as_asked('shop?local_infile=1')}'"),
        ({"host": "127.0.0.1:{refused_port}"}, "Can't connect"),
    ],
    ids=["unknown-database", "no-injected-options", "unreachable-port"],
)
def test_failures_are_recorded(connector, arguments, expected):
    with refused_port() as port:
        c = connector(**{name: value.replace("{refused_port}", str(port))
                         for name, value in arguments.items()})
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


def test_a_database_name_with_a_question_mark(mariadb, connector):
    mariadb.execute("CREATE DATABASE `sh?p`; GRANT ALL PRIVILEGES ON `sh?p`.* TO 'app'@'%'")
    try:
        record = connector(database="sh?p").connect()
        if DECODES_DATABASE:
            assert record == {"connected": True, "message": "Connection successful"}
        else:
            assert record["connected"] is False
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
