"""The engines the connector opens, against MariaDB: a runner built before
os.fork answers right in every child, each connect() disposes the pool of
the database it replaces, connectors that compare equal keep engines of
their own, and every database opened, kept by whoever holds it, gets
connections of its own in a forked child."""
import concurrent.futures
import copy
import multiprocessing
import os

import pytest

import orvantide
from doubles import same_user_class
from loopback_model import STAND_IN

# The runner the forked workers inherit.
RUNNER = None
QUESTIONS = {"How many customers are there?": "customers", "How many orders are there?": "orders"}


def ask(question):
    return RUNNER.run(question)


# The pytest process runs the model server's thread; forking it is what the
# test is about.
@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
def test_a_runner_built_before_fork_answers_right_in_every_worker(mariadb, address, passwords,
                                                                  model_server, api_key, capsys):
    global RUNNER
    db = orvantide.DatabaseConnector("reader", passwords["reader"], address, "shop").getdbinstance()
    llm = orvantide.ChatOpenAI(model="scripted", openai_api_key=api_key,
                               openai_api_base=model_server.base_url, temperature=0)
    RUNNER = orvantide.AgentRunner(llm, orvantide.SQLDatabaseToolkit(db=db, llm=llm),
                                   verbose=False)
    db.run("SELECT 1")  # the parent's pool holds a connection when it forks
    questions = [list(QUESTIONS)[i % 2] for i in range(200)]
    expected = {question: f"{STAND_IN} There are {mariadb.count(table)} {table}."
                for question, table in QUESTIONS.items()}
    try:
        with concurrent.futures.ProcessPoolExecutor(
                4, mp_context=multiprocessing.get_context("fork")) as pool:
            answers = list(pool.map(ask, questions, chunksize=5))
    finally:
        RUNNER = None
        db._engine.dispose()
    capsys.readouterr()
    assert answers == [expected[question] for question in questions]


@pytest.fixture
def limited_user(mariadb):
    """A user who may hold three connections at once."""
    mariadb.create_user("few", "few-password", "SELECT", limits="MAX_USER_CONNECTIONS 3")
    yield "few", "few-password"
    mariadb.execute([("DROP USER 'few'@'%'", None)])


# The server ends a connection a client closed on that connection's own
# thread, some time later, so its process list can still show the pool
# just replaced. The user's limit is what holds on the server: had the
# pools kept their connections (the test holds every database, so none is
# collected), the fourth connect would be refused with error 1226.
def test_each_connect_disposes_the_pool_it_replaces(limited_user, address):
    user, password = limited_user
    connector = orvantide.DatabaseConnector(user, password, address, "shop")
    held = []
    for _ in range(30):
        assert connector.connect() == {"connected": True, "message": "Connection successful"}
        assert connector.db.run("SELECT COUNT(*) FROM customers") == "[(12,)]"
        if held:
            assert held[-1]._engine.pool.checkedin() == 0  # its connection was closed
        held.append(connector.db)
    # A database dropped by the connector still works for whoever holds it.
    assert held[0].run("SELECT COUNT(*) FROM orders") == "[(20,)]"
    for db in held:
        db._engine.dispose()


SameUser = same_user_class(orvantide.DatabaseConnector)


def connection_ids_before_and_after_fork(databases):
    """The connection ids of `databases` in this process, whose pools then
    each hold a connection when it forks, and in a child forked then."""
    parents = [db.run("SELECT CONNECTION_ID()") for db in databases]
    reading, writing = os.pipe()
    child = os.fork()
    if child == 0:
        try:
            os.write(writing, " ".join(db.run("SELECT CONNECTION_ID()")
                                       for db in databases).encode())
        finally:
            os._exit(0)
    os.close(writing)
    with os.fdopen(reading) as pipe:
        childs = pipe.read().split()
    os.waitpid(child, 0)
    return parents, childs


@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
def test_equal_connectors_each_get_a_connection_of_their_own_after_fork(mariadb, address,
                                                                        passwords):
    a, b = (SameUser("reader", passwords["reader"], address, "shop") for _ in range(2))
    assert a.connect()["connected"] and b.connect()["connected"]
    try:
        parents, childs = connection_ids_before_and_after_fork([a.db, b.db])
        assert len(childs) == 2 and set(childs).isdisjoint(parents)
    finally:
        a.db._engine.dispose()
        b.db._engine.dispose()


def kept_after_reconnecting(make):
    """The connector's first database, kept after its second connect()."""
    connector = make()
    assert connector.connect()["connected"]
    kept = connector.db
    assert connector.connect()["connected"]
    return [kept, connector.db]


def kept_by_a_copy(make):
    """The database a copy of the connector keeps after the connector
    replaced it."""
    connector = make()
    assert connector.connect()["connected"]
    kept = copy.copy(connector)
    assert connector.connect()["connected"]
    return [kept.db, connector.db]


def opened_by_getdbinstance(make):
    """Databases the connector hands out without keeping them."""
    connector = make()
    return [connector.getdbinstance(), connector.getdbinstance()]


@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
@pytest.mark.parametrize("opened", [kept_after_reconnecting, kept_by_a_copy,
                                    opened_by_getdbinstance])
def test_every_database_opened_gets_a_connection_of_its_own_after_fork(mariadb, address,
                                                                       passwords, opened):
    databases = opened(lambda: orvantide.DatabaseConnector("reader", passwords["reader"],
                                                           address, "shop"))
    try:
        parents, childs = connection_ids_before_and_after_fork(databases)
        assert len(childs) == len(databases) and set(childs).isdisjoint(parents)
    finally:
        for db in databases:
            db._engine.dispose()
