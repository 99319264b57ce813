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
from c_calls import vectorcall
from doubles import AlwaysEqual, RaisingEq, UnprintableError, armed, trip
from entries import module_entries
from listed import CONNECT, CONNECTOR_INIT, GETDBINSTANCE, LINE, RUN, RUNNER_INIT
from memory import discarding_stdout, flat_memory

# Only the module's own code runs here, over doubles: no LangChain line changes it.
pytestmark = pytest.mark.same_on_every_line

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


class Counter:
    """The method calls made, each counted as it starts."""

    def __init__(self):
        self.calls = 0

    def __call__(self, method, *args, **kwargs):
        self.calls += 1
        return method(*args, **kwargs)


def connector(count, fault=None, credentials=CREDENTIALS):
    instance = armed(D, fault)
    count(D.__init__, instance, *credentials)
    return instance


def runner(count, fault=None):
    instance = armed(A, fault)
    count(A.__init__, instance, MODEL, TOOLKIT)
    return instance


def scenarios(doubles, count):
    """(id, call, innermost traceback entry of what escapes or None). Each
    call makes its method calls through `count`."""
    sql_database, create_sql_agent, agent = (doubles.sql_database, doubles.create_sql_agent,
                                             doubles.agent)
    missing = (USER, PASSWORD, HOST, None)

    def opened(method, fault=None, result=MODEL, error=None, credentials=CREDENTIALS):
        def call():
            sql_database.outcome = result if error is None else error
            count(getattr(connector(count, fault, credentials), method))
        return call

    def ran(fault=None, result=agent, error=None, agent_error=None):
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
        *[
            (
                f"connector-store-{name}",
                lambda n=name: connector(count, trip("set", n)),
                (CONNECTOR_INIT, line),
            )
            for name, line in LINE.connector_stores.items()
        ],
        # connect and getdbinstance through every outcome
        ("connect-missing", opened("connect", credentials=missing), None),
        ("getdbinstance-missing", opened("getdbinstance", credentials=missing), None),
        ("connect-opened", opened("connect"), None),
        ("getdbinstance-opened", opened("getdbinstance"), None),
        ("connect-recorded", opened("connect", error=ValueError), None),
        ("getdbinstance-recorded", opened("getdbinstance", error=ValueError), None),
        (
            "connect-check",
            opened("connect", trip("get", "db_user", 1, AttributeError)),
            (CONNECT, LINE.connect_check),
        ),
        (
            "getdbinstance-check",
            opened("getdbinstance", trip("get", "db_user", 1, AttributeError)),
            (GETDBINSTANCE, LINE.getdbinstance_check),
        ),
        (
            "connect-missing-message",
            opened("connect", trip("get", status), credentials=missing),
            (CONNECT, LINE.connect_missing_message),
        ),
        (
            "connect-missing-return",
            opened("connect", trip("get", status, 2), credentials=missing),
            (CONNECT, LINE.connect_missing_return),
        ),
        (
            "getdbinstance-missing-message",
            opened("getdbinstance", trip("get", status), credentials=missing),
            (GETDBINSTANCE, LINE.getdbinstance_missing_message),
        ),
        (
            "getdbinstance-missing-return",
            opened("getdbinstance", trip("get", status, 2), credentials=missing),
            (GETDBINSTANCE, LINE.getdbinstance_missing_return),
        ),
        ("connect-open", opened("connect", error=KeyboardInterrupt), (CONNECT, LINE.connect_open)),
        (
            "connect-open-uri",
            opened("connect", trip("get", "db_name", 2, SystemExit)),
            (CONNECT, LINE.connect_open),
        ),
        (
            "getdbinstance-open",
            opened("getdbinstance", error=SystemExit),
            (GETDBINSTANCE, LINE.getdbinstance_open),
        ),
        (
            "connect-mark-connected",
            opened("connect", trip("get", status)),
            (CONNECT, LINE.connect_mark_connected),
        ),
        (
            "connect-mark-successful",
            opened("connect", trip("get", status, 2)),
            (CONNECT, LINE.connect_mark_successful),
        ),
        ("connect-mark-recorded", opened("connect", trip("get", status, 1, ValueError)), None),
        (
            "connect-store-message",
            opened("connect", error=UnprintableError),
            (CONNECT, LINE.connect_store_message),
        ),
        (
            "getdbinstance-store-message",
            opened("getdbinstance", error=UnprintableError),
            (GETDBINSTANCE, LINE.getdbinstance_store_message),
        ),
        (
            "connect-return",
            opened("connect", trip("get", status, 3)),
            (CONNECT, LINE.connect_return),
        ),
        (
            "getdbinstance-return",
            opened("getdbinstance", trip("get", "db")),
            (GETDBINSTANCE, LINE.getdbinstance_return),
        ),
        # the agent runner through every outcome, then run
        ("runner-built", ran(), None),
        (
            "runner-keywords",
            once(lambda: A(toolkit=TOOLKIT, llm=MODEL, agent_type=AGENT_TYPE)),
            None,
        ),
        ("runner-recorded", ran(error=ValueError), None),
        ("runner-build", ran(error=KeyboardInterrupt), (RUNNER_INIT, LINE.build_agent)),
        *[
            (f"runner-store-{name}", ran(trip("set", name)), (RUNNER_INIT, line))
            for name, line in LINE.runner_stores.items()
        ],
        *[
            (f"runner-read-{name}", ran(trip("get", name)), (RUNNER_INIT, line))
            for name, line in LINE.passes.items()
        ],
        ("runner-test-agent", ran(trip("get", "agent_runner")), (RUNNER_INIT, LINE.test_agent)),
        (
            "runner-announce",
            ran(trip("get", "agent_runner", 2)),
            (RUNNER_INIT, LINE.announce_agent),
        ),
        ("runner-none-and-run-not-initialized", ran(result=None), None),
        (
            "runner-store-caught",
            ran(trip("set", "error", 2), error=ValueError),
            (RUNNER_INIT, LINE.store_caught_error),
        ),
        (
            "runner-print-caught",
            ran(error=UnprintableError),
            (RUNNER_INIT, LINE.print_caught_error),
        ),
        ("run-test-agent", ran(trip("get", "agent_runner", 3)), (RUN, LINE.run_test_agent)),
        ("run-agent", ran(agent_error=KeyboardInterrupt), (RUN, LINE.run_agent)),
        ("run-agent-read", ran(trip("get", "agent_runner", 4)), (RUN, LINE.run_agent)),
        ("run-falsy-agent", ran(result=0), None),
        # every kind of binding error
        ("bind-too-few", once(lambda: A(MODEL)), (RUNNER_INIT, LINE.runner_init)),
        ("bind-too-many", once(lambda: c.connect(c)), (CONNECT, LINE.connect)),
        (
            "bind-unexpected",
            once(lambda: c.getdbinstance(bogus=1)),
            (GETDBINSTANCE, LINE.getdbinstance),
        ),
        (
            "bind-multiple",
            once(lambda: D(USER, db_user=USER)),
            (CONNECTOR_INIT, LINE.connector_init),
        ),
        ("bind-missing-by-keyword", once(lambda: r.run(bogus=QUESTION)), (RUN, LINE.run)),
        (
            "bind-non-string-name",
            once(lambda: vectorcall(D.connect, [c], (1,), [USER])),
            (CONNECT, LINE.connect),
        ),
        (
            "bind-non-string-name-tp_call",
            once(lambda: type(D.connect).__call__(D.connect, c, **{1: 2})),
            None,
        ),
        (
            "bind-comparison-raises",
            once(lambda: D(**{RaisingEq("db_user"): USER})),
            (CONNECTOR_INIT, LINE.connector_init),
        ),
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


def test_the_measure_counts_no_cache_of_the_interpreters_own():
    # Attribute names made anew for each lookup, at many addresses, as re.sub
    # makes the name of the function it hands a template to on 3.11: the type
    # attribute cache keeps some of them alive, as many as the addresses fall
    # in distinct slots.
    with flat_memory():
        for _ in range(200):
            names = [made_at_run_time("_GeneratorContextManager") for _ in range(100)]
            for name in names:
                getattr(contextlib, name)
