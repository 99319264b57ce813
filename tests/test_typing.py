"""The installed type stubs, as a user's type checker sees them: a program
that uses the module as documented checks clean, and one that misuses it
gets the errors the stubs imply."""
import os
import subprocess
import sys
import textwrap

import pytest

pytestmark = [
    pytest.mark.skipif(bool(os.environ.get("ORVANTIDE_SANITIZED")),
                       reason="checks the stubs, not the built module"),
    pytest.mark.same_on_every_interpreter,
]

GOOD = """
    import orvantide
    from orvantide import AgentRunner, AgentType, DatabaseConnector, SQLDatabaseToolkit

    connector = DatabaseConnector("reader", "secret", "127.0.0.1:3306", "shop")
    status = connector.connect()
    connected: bool = status["connected"]
    message: str | None = status["message"]
    db = connector.getdbinstance()
    if isinstance(db, orvantide.SQLDatabase):
        toolkit = SQLDatabaseToolkit(db=db, llm=orvantide.OpenAI())
        runner = AgentRunner(orvantide.OpenAI(), toolkit, agent_type=AgentType.ZERO_SHOT_REACT_DESCRIPTION)
        answer = runner.run("How many customers are there?")
        error: Exception | None = runner.error
    DatabaseConnector(db_user="u").db_user
"""

BAD = """
    from orvantide import AgentRunner, DatabaseConnector

    status = DatabaseConnector().connect()
    count: int = status["message"]
    DatabaseConnector().connect(1)
    AgentRunner(object())
    DatabaseConnector(user="u")
"""

BAD_ERRORS = [
    'bad.py:5: error: Incompatible types in assignment (expression has type "str | None", '
    'variable has type "int")  [assignment]',
    'bad.py:6: error: Too many arguments for "connect" of "DatabaseConnector"  [call-arg]',
    'bad.py:7: error: Missing positional argument "toolkit" in call to "AgentRunner"  [call-arg]',
    'bad.py:8: error: Unexpected keyword argument "user" for "DatabaseConnector"  [call-arg]',
    'bad.py:8: note: "DatabaseConnector" defined in "orvantide"',
]


@pytest.fixture(scope="module")
def mypy(tmp_path_factory):
    # Outside the source tree, so that only the installed stubs can answer
    # for `orvantide` (the tree's orvantide/ directory holds the C++ sources).
    directory = tmp_path_factory.mktemp("typing")

    def check(name, program):
        (directory / name).write_text(textwrap.dedent(program))
        # No time limit: with a cold cache mypy reads LangChain's own types,
        # which took over 280 s on two cores shared with the rest of CI.
        result = subprocess.run(
            [sys.executable, "-m", "mypy", "--cache-dir", str(directory / "cache"),
             "--no-error-summary", "--hide-error-context", name],
            cwd=directory, capture_output=True, text=True)
        return result.returncode, result.stdout.splitlines()

    return check


def test_documented_use_checks_clean(mypy):
    assert mypy("good.py", GOOD) == (0, [])


def test_misuse_is_caught(mypy):
    assert mypy("bad.py", BAD) == (1, BAD_ERRORS)
