"""The engines behind the databases the connector opens, over doubles: each
connector's own, whatever its class says of equality, and what a failure
to look after them does (it is reported, and the record stays the
attempt's)."""
import contextlib
import gc
import json
import os
import sys
import weakref

import pytest

import orvantide
from doubles import same_user_class
from entries import module_entries
from listed import CONNECT, LINE

D = orvantide.DatabaseConnector
SUCCESS = {"connected": True, "message": "Connection successful"}


class Engine:
    """An engine whose dispose() calls are kept, or raise `fails`."""

    def __init__(self, fails=None):
        self.disposed = []
        self.fails = fails

    def dispose(self, close=True):
        self.disposed.append(close)
        if self.fails is not None:
            raise self.fails


class Database:
    def __init__(self, engine):
        self._engine = engine


class Opens:
    """SQLDatabase, opening a database with the next of `engines`."""

    def __init__(self, *engines):
        self.engines = list(engines)
        self.opened = []

    def from_uri(self, uri):
        self.opened.append(Database(self.engines.pop(0)))
        return self.opened[-1]


class EngineRaises:
    """A database whose `_engine` raises `error`."""

    def __init__(self, error):
        self.error = error

    @property
    def _engine(self):
        raise self.error


SameUser = same_user_class(D)


class Unhashable(D):
    def __eq__(self, other):
        raise MemoryError

    def __hash__(self):
        raise MemoryError


@contextlib.contextmanager
def reported():
    """What is reported through sys.unraisablehook meanwhile. Set within the
    test itself, not by a fixture: pytest before 8.4 puts a hook of its own
    in place as each phase of a test begins."""
    reports = []
    hook = sys.unraisablehook
    sys.unraisablehook = reports.append
    try:
        yield reports
    finally:
        sys.unraisablehook = hook


def use(monkeypatch, sql_database):
    monkeypatch.setattr(orvantide, "SQLDatabase", sql_database)
    return sql_database


@pytest.mark.differs("engines-across-fork")
def test_equal_connectors_keep_their_own_engines(monkeypatch):
    first, second, third = Engine(), Engine(), Engine()
    use(monkeypatch, Opens(first, second, third))
    a, b = SameUser("u", "p", "h", "n"), SameUser("u", "p", "h", "n")
    assert a == b
    with reported() as unraisable:
        assert a.connect() == SUCCESS and b.connect() == SUCCESS
        assert first.disposed == [] and second.disposed == []
        assert a.connect() == SUCCESS  # replaces a's own engine only
    assert first.disposed == [True] and second.disposed == [] and third.disposed == []
    assert unraisable == []


@pytest.mark.differs("engines-across-fork")
def test_a_connector_whose_hash_and_equality_fail_is_looked_after(monkeypatch):
    first, second = Engine(), Engine()
    use(monkeypatch, Opens(first, second))
    connector = Unhashable("u", "p", "h", "n")
    with reported() as unraisable:
        assert connector.connect() == SUCCESS
        assert connector.getdbinstance()._engine is second
    assert first.disposed == [True]
    assert unraisable == []


class OpensAnew:
    """SQLDatabase, opening each database with a new engine. The last two
    engines of each opener are kept (the one a connect() replaces, and the
    new one), so that the others die with their databases; `disposed` keeps
    their dispose() calls, in the order they were opened, with the name of
    the opener. `just_opened` says that a connect() has its database and
    has not returned yet. For an opener named by a number, the collector's
    count starts from nothing as connect() goes on."""

    def __init__(self):
        self.disposed = []
        self.opening = None
        self.kept = {}
        self.just_opened = False

    def from_uri(self, uri):
        engines = self.kept.get(self.opening, ())[-1:] + (Engine(),)
        self.kept[self.opening] = engines
        self.disposed.append((self.opening, engines[-1].disposed))
        database = Database(engines[-1])
        if isinstance(self.opening, int):
            gc.collect()
        self.just_opened = True
        return database


@pytest.mark.skipif(sys.version_info >= (3, 12),
                    reason="from 3.12 on, a collection runs between bytecodes alone, so none runs "
                           "while connect() looks after its engine")
@pytest.mark.differs("engines-across-fork")
def test_connectors_opened_by_a_collection_midway_leave_each_its_own_engine(monkeypatch):
    # Every second allocation of an object the collector tracks runs a
    # collection. On a connector's first connect(), after the database is
    # opened (and the count set to nothing), the weak references to its new
    # engine and to the connector are the first two: making the second runs
    # one, with no Python frame of its own running. There it opens more
    # connectors than there were, which rebuilds the table under it: the
    # connector's entry goes into the table as it is after. Three over.
    opens = use(monkeypatch, OpensAnew())
    others = []
    midway = {}
    counted = []
    test_frame = sys._getframe()

    def open_others(phase, info):
        opening = opens.opening
        if (opening in (None, "other") or opening in midway or not opens.just_opened
                or sys._getframe(1) is not test_frame):
            return
        if weakref.getweakrefcount(opens.kept[opening][-1]) == 0:
            # Run by the making of the engine's reference: once it is done,
            # one object counted makes the next allocation collect again.
            if phase == "stop":
                counted.append(Database(None))
            return
        if phase != "start":
            return
        midway[opening] = len(others)
        opens.opening = "other"
        for _ in range(len(others) + 64):
            others.append(D("u", "p", "h", "n"))
            others[-1].connect()
        opens.opening = opening

    connectors = [D("u", "p", "h", "n") for _ in range(3)]
    threshold = gc.get_threshold()
    gc.callbacks.append(open_others)
    try:
        gc.set_threshold(1)
        for index, connector in enumerate(connectors):
            opens.opening = index
            for _ in range(2):
                connected = connector.connect()
                opens.just_opened = False
                assert connected == SUCCESS
    finally:
        gc.set_threshold(*threshold)
        gc.callbacks.remove(open_others)
        opens.opening = None
    assert midway == {0: 0, 1: 64, 2: 192}
    for index in range(3):
        # The first engine is disposed of when the second replaces it.
        assert [disposed for opener, disposed in opens.disposed if opener == index] == \
            [[True], []]
    assert [disposed for opener, disposed in opens.disposed if opener == "other"] == \
        [[]] * 448


def test_an_engine_is_dropped_with_its_connector(monkeypatch):
    first, second = Engine(), Engine()
    opens = use(monkeypatch, Opens(first, second))
    connector = D("u", "p", "h", "n")
    connector.connect()
    del connector, opens.opened[:]
    gc.collect()
    # A connector made at the same address later has no engine to dispose.
    again = D("u", "p", "h", "n")
    assert again.connect() == SUCCESS
    assert first.disposed == []


@pytest.mark.parametrize("method", ["connect", "getdbinstance"])
@pytest.mark.parametrize("previous, error", [
    (Engine(fails=RuntimeError("dispose failed")), RuntimeError),
    (Engine(fails=MemoryError()), MemoryError),
    (object.__new__(type("NoEngine", (), {})), AttributeError),
], ids=["dispose-raises", "dispose-out-of-memory", "no-dispose"])
@pytest.mark.differs("engines-across-fork")
def test_a_failing_disposal_is_reported_not_recorded(monkeypatch, method, previous, error):
    opens = use(monkeypatch, Opens(previous, Engine()))
    connector = D("u", "p", "h", "n")
    connector.connect()
    with reported() as unraisable:
        result = getattr(connector, method)()
    assert connector.db is opens.opened[1]
    assert result == (SUCCESS if method == "connect" else connector.db)
    assert connector.connection_status == SUCCESS
    assert [type(report.exc_value) for report in unraisable] == [error]
    assert unraisable[0].object is previous


@pytest.mark.parametrize("method", ["connect", "getdbinstance"])
@pytest.mark.parametrize("error", [MemoryError, ValueError])
@pytest.mark.differs("engines-across-fork")
def test_a_failing_engine_lookup_is_reported_not_recorded(monkeypatch, method, error):
    database = EngineRaises(error("no engine today"))
    monkeypatch.setattr(orvantide, "SQLDatabase", type("Opens", (), {
        "from_uri": staticmethod(lambda uri: database)}))
    connector = D("u", "p", "h", "n")
    with reported() as unraisable:
        result = getattr(connector, method)()
    assert connector.db is database
    assert result == (SUCCESS if method == "connect" else database)
    assert [type(report.exc_value) for report in unraisable] == [error]
    assert unraisable[0].object is database


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit])
@pytest.mark.differs("engines-across-fork")
def test_an_interrupt_while_looking_after_the_engine_escapes(monkeypatch, error):
    database = EngineRaises(error())
    monkeypatch.setattr(orvantide, "SQLDatabase", type("Opens", (), {
        "from_uri": staticmethod(lambda uri: database)}))
    connector = D("u", "p", "h", "n")
    with reported() as unraisable, pytest.raises(error) as raised:
        connector.connect()
    assert module_entries(raised.value) == [(CONNECT, LINE.connect_open)]
    assert unraisable == []


# The pytest process may run a test server's thread; forking it is what the
# test is about.
@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
@pytest.mark.differs("engines-across-fork")
def test_a_child_disposes_every_engine_opened_still_alive(monkeypatch):
    engines = [Engine() for _ in range(60)]
    opens = use(monkeypatch, Opens(*engines))
    connectors = [D("u", "p", "h", "n") for _ in range(30)]
    for connector in connectors:
        connector.connect()  # engines 0 to 29
    for connector in connectors[:10]:
        connector.connect()  # 30 to 39, in place of 0 to 9
    del connectors[10:20], opens.opened[:]  # 10 to 19 outlive their connectors
    gc.collect()
    for _ in range(20):
        D("u", "p", "h", "n").connect()  # 40 to 59, the table rebuilt as it grows
    reading, writing = os.pipe()
    child = os.fork()
    if child == 0:
        try:
            os.write(writing, json.dumps([engine.disposed for engine in engines]).encode())
        finally:
            os._exit(0)
    os.close(writing)
    with os.fdopen(reading) as pipe:
        disposed = json.load(pipe)
    os.waitpid(child, 0)
    # The ten replaced were disposed then (closing their connections), and
    # again in the child, as every other engine still alive was there.
    assert disposed == [[True, False]] * 10 + [[False]] * 50
