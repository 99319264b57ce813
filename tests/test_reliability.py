"""Every method path, a great many times over: nothing the caller passed in
keeps an extra reference, no memory stays allocated, and each traceback
entry's code object is made once and reused.

ORVANTIDE_RELIABILITY_CALLS sets the number of method calls driven
(by default 10**6).
"""
import contextlib
import os

import pytest

import orvantide
from helpers import (AgentDouble, AlwaysEqual, CreateSqlAgentDouble, RaisingEq, SQLDatabaseDouble,
                     discarding_stdout, flat_memory, module_entries, vectorcall)

D = orvantide.DatabaseConnector
A = orvantide.AgentRunner
CALLS = int(os.environ.get("ORVANTIDE_RELIABILITY_CALLS", 10**6))


def made_at_run_time(text):
    """A str equal to `text` but not the interned (immortal) literal, so that
    its reference count means something."""
    return "".join(list(text))


USER, PASSWORD, HOST, NAME = (made_at_run_time(t) for t in ("user", "secret", "host", "shop"))
CREDENTIALS = (USER, PASSWORD, HOST, NAME)
MODEL, TOOLKIT, ANSWER, AGENT_TYPE = object(), object(), object(), object()
QUESTION = made_at_run_time("How many customers are there?")
PASSED_IN = {"user": USER, "password": PASSWORD, "host": HOST, "name": NAME, "model": MODEL,
             "toolkit": TOOLKIT, "question": QUESTION, "answer": ANSWER,
             "agent_type": AGENT_TYPE}


class UnprintableError(Exception):
    def __str__(self):
        raise LookupError("no text")


class Tripwire:
    """The instance's `nth` read or write of one attribute raises."""

    def trip(self, action, name):
        fault = object.__getattribute__(self, "__dict__").get("_fault")
        if fault is not None and fault[0] == action and fault[1] == name:
            fault[2] -= 1
            if fault[2] == 0:
                raise fault[3]()

    def __getattribute__(self, name):
        Tripwire.trip(self, "get", name)
        return super().__getattribute__(name)

    def __setattr__(self, name, value):
        Tripwire.trip(self, "set", name)
        super().__setattr__(name, value)


class TripConnector(Tripwire, D):
    pass


class TripRunner(Tripwire, A):
    pass


def trip(action, name, nth=1, error=KeyboardInterrupt):
    """A fault: the `nth` "get" or "set" of attribute `name` raises `error`."""
    return [action, name, nth, error]


def armed(cls, fault):
    """A bare instance (its __init__ not yet run) with `fault` armed."""
    instance = cls.__new__(cls)
    instance.__dict__["_fault"] = fault
    return instance


class Counter:
    """The method calls made, each counted as it starts."""

    def __init__(self):
        self.calls = 0

    def __call__(self, method, *args, **kwargs):
        self.calls += 1
        return method(*args, **kwargs)


def connector(count, fault=None, credentials=CREDENTIALS):
    instance = armed(TripConnector, fault)
    count(D.__init__, instance, *credentials)
    return instance


def runner(count, fault=None):
    instance = armed(TripRunner, fault)
    count(A.__init__, instance, MODEL, TOOLKIT)
    return instance


@pytest.fixture
def doubles(monkeypatch):
    """SQLDatabase, create_sql_agent and the agent, keeping no record of
    their calls, so that memory stays flat over a million of them."""
    sql_database = SQLDatabaseDouble(record=False)
    agent = AgentDouble(ANSWER, record=False)
    create_sql_agent = CreateSqlAgentDouble(agent, record=False)
    monkeypatch.setattr(orvantide, "SQLDatabase", sql_database)
    monkeypatch.setattr(orvantide, "create_sql_agent", create_sql_agent)
    return sql_database, create_sql_agent, agent


CONNECT = "orvantide.DatabaseConnector.connect"
GETDBINSTANCE = "orvantide.DatabaseConnector.getdbinstance"
CONNECTOR_INIT = "orvantide.DatabaseConnector.__init__"
RUNNER_INIT = "orvantide.AgentRunner.__init__"
RUN = "orvantide.AgentRunner.run"


def scenarios(doubles, count):
    """(id, call, innermost traceback entry of what escapes or None). Each
    call makes its method calls through `count`."""
    sql_database, create_sql_agent, agent = doubles
    missing = (USER, PASSWORD, HOST, None)

    def opened(method, fault=None, result=MODEL, error=None, credentials=CREDENTIALS):
        def call():
            sql_database.outcome = result if error is None else error
            count(getattr(connector(count, fault, credentials), method))
        return call

    def built(fault=None, result=agent, error=None, agent_error=None):
        def call():
            create_sql_agent.outcome = result if error is None else error
            agent.answer = ANSWER if agent_error is None else agent_error
            count(runner(count, fault).run, QUESTION)
        return call

    def once(function):
        return lambda: count(function)

    c, r = D(*CREDENTIALS), A.__new__(A)
    status = "connection_status"
    table = [
        # construction
        ("connector-positional", once(lambda: D(*CREDENTIALS)), None),
        ("connector-keywords", once(lambda: D(db_name=NAME, db_user=USER)), None),
        ("connector-defaults", once(D), None),
        *[(f"connector-store-{line}", lambda n=name: connector(count, trip("set", n)),
           (CONNECTOR_INIT, line))
          for line, name in zip(range(18, 24), ("db_user", "db_password", "db_host", "db_name",
                                                "db", status))],
        # connect and getdbinstance through every outcome
        ("connect-missing", opened("connect", credentials=missing), None),
        ("getdbinstance-missing", opened("getdbinstance", credentials=missing), None),
        ("connect-opened", opened("connect"), None),
        ("getdbinstance-opened", opened("getdbinstance"), None),
        ("connect-recorded", opened("connect", error=ValueError), None),
        ("getdbinstance-recorded", opened("getdbinstance", error=ValueError), None),
        ("connect-26", opened("connect", trip("get", "db_user", 1, AttributeError)), (CONNECT, 26)),
        ("getdbinstance-43", opened("getdbinstance", trip("get", "db_user", 1, AttributeError)),
         (GETDBINSTANCE, 43)),
        ("connect-27", opened("connect", trip("get", status), credentials=missing), (CONNECT, 27)),
        ("connect-28", opened("connect", trip("get", status, 2), credentials=missing), (CONNECT, 28)),
        ("getdbinstance-44", opened("getdbinstance", trip("get", status), credentials=missing),
         (GETDBINSTANCE, 44)),
        ("getdbinstance-45", opened("getdbinstance", trip("get", status, 2), credentials=missing),
         (GETDBINSTANCE, 45)),
        ("connect-31", opened("connect", error=KeyboardInterrupt), (CONNECT, 31)),
        ("connect-31-uri", opened("connect", trip("get", "db_name", 2, SystemExit)), (CONNECT, 31)),
        ("getdbinstance-48", opened("getdbinstance", error=SystemExit), (GETDBINSTANCE, 48)),
        ("connect-32", opened("connect", trip("get", status)), (CONNECT, 32)),
        ("connect-33", opened("connect", trip("get", status, 2)), (CONNECT, 33)),
        ("connect-32-recorded", opened("connect", trip("get", status, 1, ValueError)), None),
        ("connect-38", opened("connect", error=UnprintableError), (CONNECT, 38)),
        ("getdbinstance-51", opened("getdbinstance", error=UnprintableError), (GETDBINSTANCE, 51)),
        ("connect-40", opened("connect", trip("get", status, 3)), (CONNECT, 40)),
        ("getdbinstance-53", opened("getdbinstance", trip("get", "db")), (GETDBINSTANCE, 53)),
        # the agent runner through every outcome, then run
        ("runner-built", built(), None),
        ("runner-keywords", once(lambda: A(toolkit=TOOLKIT, llm=MODEL, agent_type=AGENT_TYPE)), None),
        ("runner-recorded", built(error=ValueError), None),
        ("runner-67", built(error=KeyboardInterrupt), (RUNNER_INIT, 67)),
        *[(f"runner-store-{line}", built(trip("set", name)), (RUNNER_INIT, line))
          for line, name in zip(range(58, 64), ("llm", "toolkit", "verbose", "agent_type",
                                                "agent_runner", "error"))],
        *[(f"runner-read-{line}", built(trip("get", name)), (RUNNER_INIT, line))
          for line, name in zip(range(68, 72), ("llm", "toolkit", "verbose", "agent_type"))],
        ("runner-75", built(trip("get", "agent_runner")), (RUNNER_INIT, 75)),
        ("runner-76", built(trip("get", "agent_runner", 2)), (RUNNER_INIT, 76)),
        ("runner-78-and-run-87", built(result=None), None),
        ("runner-80", built(trip("set", "error", 2), error=ValueError), (RUNNER_INIT, 80)),
        ("runner-81", built(error=UnprintableError), (RUNNER_INIT, 81)),
        ("run-84", built(trip("get", "agent_runner", 3)), (RUN, 84)),
        ("run-85", built(agent_error=KeyboardInterrupt), (RUN, 85)),
        ("run-85-read", built(trip("get", "agent_runner", 4)), (RUN, 85)),
        ("run-87-falsy-agent", built(result=0), None),
        # every kind of binding error
        ("bind-too-few", once(lambda: A(MODEL)), (RUNNER_INIT, 56)),
        ("bind-too-many", once(lambda: c.connect(c)), (CONNECT, 25)),
        ("bind-unexpected", once(lambda: c.getdbinstance(bogus=1)), (GETDBINSTANCE, 42)),
        ("bind-multiple", once(lambda: D(USER, db_user=USER)), (CONNECTOR_INIT, 17)),
        ("bind-missing-by-keyword", once(lambda: r.run(bogus=QUESTION)), (RUN, 83)),
        ("bind-non-string-name", once(lambda: vectorcall(D.connect, [c], (1,), [USER])),
         (CONNECT, 25)),
        ("bind-non-string-name-tp_call",
         once(lambda: type(D.connect).__call__(D.connect, c, **{1: 2})), None),
        ("bind-comparison-raises", once(lambda: D(**{RaisingEq("db_user"): USER})),
         (CONNECTOR_INIT, 17)),
        ("bind-claims-equality", once(lambda: D(USER, **{AlwaysEqual("x"): PASSWORD})), None),
        ("defaults", once(lambda: A.__init__.__defaults__), None),
    ]
    return table


def drive(table):
    """One pass over every scenario: the code object of the innermost entry
    of each scenario's escaping exception."""
    codes = {}
    for name, call, _ in table:
        try:
            call()
        except (Exception, KeyboardInterrupt, SystemExit) as exc:
            tb = exc.__traceback__
            while tb.tb_next is not None:
                tb = tb.tb_next
            codes[name] = tb.tb_frame.f_code
    return codes


def test_every_path_returns_what_it_took(doubles):
    count = Counter()
    table = scenarios(doubles, count)
    with contextlib.redirect_stdout(discarding_stdout()):
        # First pass: each scenario ends where it should.
        for name, call, entry in table:
            try:
                call()
            except (Exception, KeyboardInterrupt, SystemExit) as exc:
                entries = module_entries(exc)
                assert (entries[-1] if entries else None) == entry, (name, exc)
            else:
                assert entry is None, name

        first_codes = drive(table)
        start = count.calls
        with flat_memory(watched=tuple(PASSED_IN.values())) as measured:
            while count.calls - start < CALLS:
                codes = drive(table)
                assert codes.keys() == first_codes.keys()
                # The same (name, line) always gets the very same code object.
                assert all(codes[name] is first_codes[name] for name in codes)
            del codes
    print(f"{count.calls - start} method calls, {measured.blocks} blocks more")
