"""Every method path with one allocation failing, for each allocation in
turn: the MemoryError is handled or escapes like any other exception, never
as a crash, a SystemError or a leak, and it reaches the lines that only a
failing traceback entry can reach.

Only C code runs between the test and the module: the doubles are C
callables and each path is a functools.partial. The interpreter's own frame
unwinding is not proof against a failing allocation (an exception passing
through a Python frame can be lost and turn into a SystemError), and that
would hide the module's behaviour.

The sweeps run in a child forked from the preloaded interpreter, which has
one thread: a failing allocation fails whichever thread asks for it next,
and a thread of the test runner's own (pytest-xdist's channel to its
controller) that took it would die of it, and take the worker with it."""
import contextlib
import ctypes
import functools
import operator
import os
import sys
import types

import pytest

import orvantide
from c_calls import raw_vectorcall
from children import run_python
from entries import module_entries
from listed import CONNECT, DEFAULTS, GETDBINSTANCE, LINE, RUNNER_INIT
from memory import discarding_stdout, flat_memory

_testcapi = pytest.importorskip("_testcapi")

D = orvantide.DatabaseConnector
A = orvantide.AgentRunner

# Far more allocations than any one path makes.
ALLOCATIONS = 300

# from_uri: str hands back the URI as the "database", int refuses it with a
# ValueError. create_sql_agent: a namespace of the options whose `run` (str)
# answers with the question; int refuses the keywords with a TypeError;
# a dict's update takes them and returns None.
OPENS = types.SimpleNamespace(from_uri=str)
REFUSES = types.SimpleNamespace(from_uri=int)
BUILDS = functools.partial(types.SimpleNamespace, run=str)
CREDENTIALS = ("u", "p", "h", "n")
MISSING = ("u", "p", "h", None)


def paths():
    """(id, SQLDatabase, create_sql_agent, call)."""
    c = D(*CREDENTIALS)
    runner = A.__new__(A)
    runner.agent_runner = BUILDS()
    idle = A.__new__(A)
    idle.agent_runner = None
    # connect(self=c, 1 as a keyword name), as only C code could call it
    stack = (ctypes.py_object * 2)(c, "v")
    names = (1,)
    non_string_name = functools.partial(raw_vectorcall, D.connect, ctypes.addressof(stack), 1,
                                        id(names))
    non_string_name.kept = stack, names
    return [
        ("construct", OPENS, BUILDS, functools.partial(D, *CREDENTIALS)),
        ("construct-keywords", OPENS, BUILDS, functools.partial(D, db_name="n", db_user="u")),
        *[(f"{method}-{name}", double, BUILDS,
           functools.partial(getattr(D, method), D(*credentials)))
          for method in ("connect", "getdbinstance")
          for name, double, credentials in [("missing", OPENS, MISSING),
                                            ("opened", OPENS, CREDENTIALS),
                                            ("recorded", REFUSES, CREDENTIALS)]],
        ("runner-built", OPENS, BUILDS, functools.partial(A, 1, 2)),
        ("runner-recorded", OPENS, int, functools.partial(A, 1, 2)),
        ("runner-none", OPENS, {}.update, functools.partial(A, 1, 2)),
        ("run", OPENS, BUILDS, functools.partial(runner.run, "q")),
        ("run-idle", OPENS, BUILDS, functools.partial(idle.run, "q")),
        ("bind-too-many", OPENS, BUILDS, functools.partial(c.connect, c)),
        ("bind-unexpected", OPENS, BUILDS, functools.partial(c.getdbinstance, bogus=1)),
        ("bind-multiple", OPENS, BUILDS, functools.partial(D, "u", db_user="v")),
        ("bind-non-string-name", OPENS, BUILDS, non_string_name),
        ("bind-through-tp_call", OPENS, BUILDS,
         functools.partial(type(D.connect).__call__, D.connect, c, bogus=1)),
        ("defaults", OPENS, BUILDS, functools.partial(operator.attrgetter("__defaults__"),
                                                      A.__init__)),
    ]


def failing_allocation(call, index):
    """Runs `call` with allocation number `index` failing; returns what
    escaped, or None."""
    # The threads the kernel knows: pytest-xdist's channel thread is not one
    # the threading module knows of.
    assert len(os.listdir("/proc/self/task")) == 1, (
        "another thread could take the failing allocation"
    )
    _testcapi.set_nomemory(index, index + 1)
    try:
        call()
        handled = sys.exception()
    except Exception as exc:
        return exc
    finally:
        _testcapi.remove_mem_hooks()
    assert handled is None
    return None


def sweep(table):
    """The module entries of every MemoryError that escaped."""
    lines = set()
    for name, sql_database, create_sql_agent, call in table:
        orvantide.SQLDatabase = sql_database
        orvantide.create_sql_agent = create_sql_agent
        # Without a failure: the window starts far past anything a path makes.
        unfailed = type(failing_allocation(call, 2**31 - 2))
        for index in range(ALLOCATIONS):
            exc = failing_allocation(call, index)
            if index >= ALLOCATIONS - 20:
                # The window reaches past the path's last allocation.
                assert type(exc) is unfailed, (name, index, repr(exc))
            if exc is None:
                continue
            # TypeError: the binding errors; ArgumentError: ctypes itself.
            assert isinstance(exc, (MemoryError, TypeError, ctypes.ArgumentError)), (
                name, index, repr(exc))
            entries = module_entries(exc)
            assert len(entries) <= 1, (name, index, entries)
            if isinstance(exc, MemoryError):
                lines.update(entries)
            del exc
    return lines


def every_path_failing():
    """Sweeps every path twice, the second time measured; the module entries
    of the MemoryErrors, as a sorted list. Run in a child of its own."""
    table = paths()
    # The runner's lines go to a stdout that drops them: a real file's
    # buffers would be part of what fails, and the file with them.
    with contextlib.redirect_stdout(discarding_stdout()):
        lines = sweep(table)
        with flat_memory():
            sweep(table)
    return sorted(lines)


def test_one_failing_allocation_anywhere():
    lines = run_python("""
        import test_memory_faults
        print(json.dumps(test_memory_faults.every_path_failing()))
    """, preloaded=True)
    # The handlers' first step, where the caught exception cannot take its
    # entry: reachable only like this.
    assert {(CONNECT, LINE.connect_except), (GETDBINSTANCE, LINE.getdbinstance_except),
            (RUNNER_INIT, LINE.runner_except)} <= {tuple(line) for line in lines}


def test_defaults_getter_out_of_memory():
    # The pair is made on the first read, so only a fresh interpreter's first
    # read can fail. Two-item tuples come from a free list until it is empty,
    # and the window goes to set_nomemory as the tuple it is, so that no
    # argument tuple is freed back onto that list just before the read.
    outcome = run_python(
        """
        import _testcapi
        import orvantide
        from entries import listing_entries
        init = orvantide.AgentRunner.__init__
        window = (0, 1)
        hold = [(i, -i) for i in range(5000)]
        try:
            _testcapi.set_nomemory(*window)
            init.__defaults__
        except MemoryError as exc:
            _testcapi.remove_mem_hooks()
            entries = listing_entries(exc)
            outcome = ["MemoryError", [[name, line] for name, line, _ in entries],
                       all(frame.f_globals is vars(orvantide) for _, _, frame in entries)]
        else:
            _testcapi.remove_mem_hooks()
            outcome = ["no error", [], None]
        outcome.append(repr(init.__defaults__))
        print(json.dumps(outcome))
    """,
        fakes=True,
    )
    assert outcome == [
        "MemoryError",
        [[DEFAULTS, LINE.runner_init]],
        True,
        "(True, <AgentType.ZERO_SHOT_REACT_DESCRIPTION: 'zero-shot-react-description'>)",
    ]


def keeping_an_engine():
    """connect with each allocation failing in turn, where the engine is
    remembered; the last connect's outcome. Run in a child of its own."""
    # An engine that takes weak references and whose dispose is C: a partial
    # with an attribute. Each attempt is a new connector, so the table entry
    # is made under the failing allocation too.
    engine = functools.partial(int)
    engine.dispose = int
    database = types.SimpleNamespace(_engine=engine)
    opened = types.SimpleNamespace(**{"mysql+pymysql://u:p@h/n": database})
    orvantide.SQLDatabase = types.SimpleNamespace(from_uri=functools.partial(getattr, opened))
    reported = []
    sys.unraisablehook = reported.append
    for index in range(ALLOCATIONS):
        connector = D(*CREDENTIALS)
        exc = failing_allocation(connector.connect, index)
        assert exc is None or isinstance(exc, MemoryError), (index, repr(exc))
        if exc is None and connector.connection_status["connected"]:
            assert connector.db is database
            assert connector.connection_status["message"] == "Connection successful"
    assert all(isinstance(report.exc_value, MemoryError) for report in reported)
    return connector.connect()


def test_one_failing_allocation_while_keeping_an_engine():
    outcome = run_python("""
        import test_memory_faults
        print(json.dumps(test_memory_faults.keeping_an_engine()))
    """, preloaded=True)
    assert outcome == {"connected": True, "message": "Connection successful"}
