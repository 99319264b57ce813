"""Threads sharing one DatabaseConnector and one AgentRunner, calling every
method at once for a few seconds: nothing crashes, nothing escapes but the
binding errors asked for, and every result is one a single thread could
have seen."""
import random
import sys
import threading
import time

import pytest

import orvantide
from doubles import AgentDouble
from memory import discarding_stdout

D = orvantide.DatabaseConnector
A = orvantide.AgentRunner
SECONDS = 3
THREADS = 8
REFUSED = "refused by the double"
MESSAGES = {None, "All database credentials must be provided", "Connection successful", REFUSED}
ANSWER = object()
MODEL, TOOLKIT = object(), object()


class RandomOutcomes:
    """SQLDatabase and create_sql_agent that succeed or fail at random,
    which the shared doubles, planned by the test, do not."""

    def __init__(self):
        self.databases = []
        self.agents = []

    def from_uri(self, uri):
        if random.random() < 0.3:
            raise ValueError(REFUSED)
        database = object()
        self.databases.append(database)
        return database

    def create_sql_agent(self, **options):
        assert options.keys() == {"llm", "toolkit", "verbose", "agent_type"}
        if random.random() < 0.3:
            raise ValueError(REFUSED)
        agent = AgentDouble(ANSWER, record=False)
        self.agents.append(agent)
        return agent


@pytest.fixture
def outcomes(doubles, monkeypatch):
    outcomes = RandomOutcomes()
    doubles.use(outcomes, outcomes.create_sql_agent)
    # Switch threads as often as the interpreter will, so that they meet
    # inside the methods, and keep the runner's lines out of the way.
    monkeypatch.setattr(sys, "stdout", discarding_stdout())
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield outcomes
    sys.setswitchinterval(interval)


def check_record(record):
    assert isinstance(record, dict) and record.keys() == {"connected", "message"}, record
    assert record["connected"] in (True, False) and record["message"] in MESSAGES, record


def test_threads_share_one_connector_and_one_runner(outcomes):
    connector = D("u", "p", "h", "n")
    runner = A(MODEL, TOOLKIT)
    failures = []
    calls = [0] * THREADS

    def connect():
        check_record(connector.connect())

    def getdbinstance():
        result = connector.getdbinstance()
        if isinstance(result, dict):
            check_record(result)
        else:
            assert result is None or result in outcomes.databases, result

    def reinitialise_connector():
        credentials = ["u", "p", "h", "n"]
        if random.random() < 0.3:
            credentials[random.randrange(4)] = None
        D.__init__(connector, *credentials)

    def reinitialise_runner():
        A.__init__(runner, MODEL, TOOLKIT)
        assert runner.error is None or str(runner.error) == REFUSED

    def run():
        assert runner.run("How many?") in (ANSWER, None)

    def bad_call():
        with pytest.raises(TypeError, match=r"^run\(\) takes exactly 2 positional arguments"):
            runner.run()

    actions = [connect, getdbinstance, reinitialise_connector, reinitialise_runner, run, bad_call]

    def work(index):
        deadline = time.monotonic() + SECONDS
        try:
            # At least one call each, however little of the time a busy
            # machine gives this thread.
            while True:
                random.choice(actions)()
                calls[index] += 1
                if time.monotonic() >= deadline:
                    break
        except BaseException as exc:  # the test fails on anything at all
            failures.append(exc)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(SECONDS * 20)
    assert not any(thread.is_alive() for thread in threads)
    assert failures == []
    assert all(count > 0 for count in calls)
    check_record(connector.connection_status)
