"""KeyboardInterrupt and SystemExit from every outside call and every
string conversion a method makes: they are never handled, escape with the
line where they arose, and leave the instance as it was at that moment."""
import sys

import pytest

import orvantide
from doubles import SQLDatabaseDouble, UnprintableError
from entries import module_entries
from listed import LINE, RUN, RUNNER_INIT

D = orvantide.DatabaseConnector
A = orvantide.AgentRunner
FRESH_RECORD = {"connected": False, "message": None}


class Raises:
    """An object whose every use named in `uses` raises `kind`."""

    def __init__(self, kind, *uses):
        self.kind = kind
        self.uses = uses

    def act(self, use):
        if use in self.uses:
            raise self.kind()

    def __format__(self, spec):
        self.act("format")
        return "x"

    def __str__(self):
        self.act("str")
        return "x"

    def __bool__(self):
        self.act("bool")
        return True

    def run(self, query):
        self.act("run")
        return "answer"


def failing_open(kind):
    """An SQLDatabase whose from_uri raises an exception whose text is
    `kind` raised."""
    return SQLDatabaseDouble(UnprintableError(kind))


def connector_case(method, line, sql_database=None, credential=None):
    def run(monkeypatch, kind):
        monkeypatch.setattr(orvantide, "SQLDatabase", sql_database(kind) if sql_database else
                            SQLDatabaseDouble())
        connector = D("u", "p", "h", credential(kind) if credential else "n")
        with pytest.raises(kind) as caught:
            getattr(connector, method)()
        assert connector.connection_status == FRESH_RECORD
        assert connector.db is None
        return caught.value, line, f"orvantide.DatabaseConnector.{method}", ""
    return run


def runner_case(line, state, agent=None, create=None, question="q", run=False):
    def case(monkeypatch, kind):
        made = agent(kind) if agent else Raises(kind)

        def create_sql_agent(**options):
            if create:
                raise create(kind)
            return made

        monkeypatch.setattr(orvantide, "create_sql_agent", create_sql_agent)
        runner = A.__new__(A)
        with pytest.raises(kind) as caught:
            A.__init__(runner, "model", "toolkit")
            if run:
                runner.run(question)
        assert (runner.agent_runner is made, type(runner.error)) == state
        if run:
            return caught.value, line, RUN, "Agent runner instance: x\n"
        return caught.value, line, RUNNER_INIT, ""
    return case


CASES = [
    ("from_uri", connector_case("connect", LINE.connect_open, sql_database=SQLDatabaseDouble)),
    (
        "from_uri-getdbinstance",
        connector_case("getdbinstance", LINE.getdbinstance_open, sql_database=SQLDatabaseDouble),
    ),
    (
        "credential-text",
        connector_case(
            "connect", LINE.connect_open, credential=lambda kind: Raises(kind, "format")
        ),
    ),
    (
        "credential-text-getdbinstance",
        connector_case(
            "getdbinstance", LINE.getdbinstance_open, credential=lambda kind: Raises(kind, "format")
        ),
    ),
    (
        "failure-text",
        connector_case("connect", LINE.connect_store_message, sql_database=failing_open),
    ),
    (
        "failure-text-getdbinstance",
        connector_case(
            "getdbinstance", LINE.getdbinstance_store_message, sql_database=failing_open
        ),
    ),
    (
        "create_sql_agent",
        runner_case(LINE.build_agent, (False, type(None)), create=lambda kind: kind),
    ),
    (
        "agent-text",
        runner_case(
            LINE.announce_agent, (True, type(None)), agent=lambda kind: Raises(kind, "str")
        ),
    ),
    (
        "failure-text-runner",
        runner_case(LINE.print_caught_error, (False, UnprintableError), create=UnprintableError),
    ),
    (
        "agent-truth",
        runner_case(
            LINE.run_test_agent,
            (True, type(None)),
            agent=lambda kind: Raises(kind, "bool"),
            run=True,
        ),
    ),
    (
        "agent-run",
        runner_case(
            LINE.run_agent, (True, type(None)), agent=lambda kind: Raises(kind, "run"), run=True
        ),
    ),
]


@pytest.mark.parametrize("kind", [KeyboardInterrupt, SystemExit])
@pytest.mark.parametrize("case", [case for _, case in CASES], ids=[name for name, _ in CASES])
def test_interrupt_escapes_where_it_arose(monkeypatch, capsys, case, kind):
    exc, line, name, printed = case(monkeypatch, kind)
    assert module_entries(exc) == [(name, line)]
    assert sys.exception() is None
    assert capsys.readouterr().out == printed
