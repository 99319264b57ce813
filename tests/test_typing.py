"""The installed type stubs, as a user's type checkers see them: mypy
(--strict) and pyright accept the README's programs, each re-exported name
has the type of the value the module hands out on this LangChain line, and a
program that misuses the module gets the errors the stubs imply."""
import importlib
import json
import os
import platform
import re
import shutil
import subprocess
import sys
import textwrap

import pytest

from langchain_line import LANGCHAIN_1
from listed import ROOT
from readme import documentation, readme_blocks

pytestmark = [
    pytest.mark.skipif(bool(os.environ.get("ORVANTIDE_SANITIZED")),
                       reason="checks the stubs, not the built module"),
    pytest.mark.same_on_every_interpreter,
]

# Dask's LocalCluster and Client have no annotations, so --strict's
# untyped-call check is left off for Dask alone: the rest of many.py is
# checked as strictly as the other programs.
MYPY_OPTIONS = ["--strict", "--untyped-calls-exclude=distributed"]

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
        runner = AgentRunner(
            orvantide.OpenAI(), toolkit, agent_type=AgentType.ZERO_SHOT_REACT_DESCRIPTION
        )
        for agent_type in ("openai-tools", "tool-calling", None):
            AgentRunner(orvantide.OpenAI(), toolkit, agent_type=agent_type)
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
    AgentRunner(object(), object(), agent_type="zero-shot")
"""

BAD_ERRORS = [
    'bad.py:5: error: Incompatible types in assignment (expression has type "str | None", '
    'variable has type "int")  [assignment]',
    'bad.py:6: error: Too many arguments for "connect" of "DatabaseConnector"  [call-arg]',
    'bad.py:7: error: Missing positional argument "toolkit" in call to "AgentRunner"  [call-arg]',
    'bad.py:8: error: Unexpected keyword argument "user" for "DatabaseConnector"  [call-arg]',
    'bad.py:8: note: "DatabaseConnector" defined in "orvantide"',
    'bad.py:9: error: Argument "agent_type" to "AgentRunner" has incompatible type '
    "\"Literal['zero-shot']\"; expected "
    "\"Literal['openai-tools', 'tool-calling'] | AgentType | None\"  "
    "[arg-type]",
]

# The README's programs, and the example program local.py imports.
PROGRAMS = sorted(name for name in readme_blocks() if name.endswith(".py"))
IMPORTED = "loopback_model.py"

EXPLICIT_NAMES = ["SQLDatabase", "ChatOpenAI", "OpenAI", "SQLDatabaseToolkit", "AgentType",
                  "AgentExecutor", "create_sql_agent", "create_engine"]


def agents_names():
    """The names the module takes in from langchain.agents by a star import."""
    return sorted(importlib.import_module(
        "langchain_classic.agents" if LANGCHAIN_1 else "langchain.agents").__all__)


# pyright's view of BAD: each error's line and rule.
BAD_RULES = [(5, "reportAssignmentType"), (6, "reportCallIssue"), (7, "reportCallIssue"),
             (8, "reportCallIssue"), (9, "reportArgumentType")]

# What each checker shows for a value it cannot type.
UNTYPED = {"mypy": "Any", "pyright": "Unknown"}


def expected_views():
    """Each name the test reveals, with what a checker should see: the value
    the module hands out on this line, as "module.qualname" to reveal beside
    it, or on the older lines "untyped" (ChatOpenAI is langchain-community's
    there, and the stubs import it from the 1.x line's path) or "unseen"
    (the rest of langchain.agents, which the stubs take from the 1.x line's
    path)."""
    import orvantide
    views = {}
    for name in EXPLICIT_NAMES + agents_names():
        value = getattr(orvantide, name)
        if not LANGCHAIN_1 and name == "ChatOpenAI":
            views[name] = "untyped"
        elif not LANGCHAIN_1 and name not in EXPLICIT_NAMES:
            views[name] = "unseen"
        else:
            views[name] = f"{value.__module__}.{value.__qualname__}"
    return views


def reveal_program(views):
    """A program that reveals each name of the module, beside the value it
    should be, and the line of each name's reveal."""
    paths = sorted({view for view in views.values() if "." in view})
    lines = ["import orvantide", *sorted({f"import {path.rpartition('.')[0]}" for path in paths})]
    at = {}
    for name, view in views.items():
        lines.append(f"reveal_type(orvantide.{name})")
        at[name] = len(lines)
        if "." in view:
            lines.append(f"reveal_type({view})")
    return "\n".join(lines) + "\n", at


def run_mypy(folder, names):
    """mypy's messages for each file: (line, "error" or "note", text)."""
    # No time limit: with a cold cache mypy reads LangChain's own types,
    # which took over 280 s on two cores shared with the rest of CI.
    result = subprocess.run(
        [sys.executable, "-m", "mypy", *MYPY_OPTIONS, "--cache-dir", str(folder / "cache"),
         "--no-error-summary", "--hide-error-context", *names],
        cwd=folder, capture_output=True, text=True)
    messages = {name: [] for name in names}
    for line in result.stdout.splitlines():
        name, number, kind, text = re.fullmatch(r"([\w.]+):(\d+): (\w+): (.*)", line).groups()
        messages[name].append((int(number), kind, text))
    return messages


def run_pyright(folder, names):
    """pyright's diagnostics for each file: (line, severity, rule, message)."""
    # Machine-readable output, which also keeps pyright's wrapper from
    # asking PyPI whether it is the newest release.
    result = subprocess.run(
        [sys.executable, "-m", "pyright", "--outputjson", "--pythonpath", sys.executable, *names],
        cwd=folder, capture_output=True, text=True)
    messages = {name: [] for name in names}
    for d in json.loads(result.stdout)["generalDiagnostics"]:
        messages[os.path.basename(d["file"])].append(
            (d["range"]["start"]["line"] + 1, d["severity"], d.get("rule"), d["message"]))
    return messages


REVEALED = {"mypy": r'Revealed type is "(.*)"', "pyright": r'Type of ".*" is "(.*)"'}


def seen_in(checker, messages, views, at):
    """How the checker sees each name: "typed" when it reveals the name as
    it reveals the module's value, else "untyped" or "unseen" (an error, and
    no type) or what it showed."""
    revealed = {line: re.fullmatch(REVEALED[checker], message[-1])[1]
                for line, *message in messages if re.fullmatch(REVEALED[checker], message[-1])}
    errors = {line for line, kind, *_ in messages if kind == "error"}
    seen = {}
    for name, line in at.items():
        if "." in views[name]:
            shown = ("typed" if revealed[line] == revealed[line + 1] != UNTYPED[checker]
                     else (revealed[line], revealed[line + 1]))
            wrong = {line, line + 1} & errors
        else:
            shown = {UNTYPED[checker]: "untyped"}.get(revealed[line], revealed[line])
            if shown == "untyped" and line in errors:
                shown = "unseen"
            wrong = False
        seen[name] = ("error", shown) if wrong else shown
    return seen


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    # Outside the source tree, so that only the installed stubs can answer
    # for `orvantide` (the tree's orvantide/ directory holds the C++ sources).
    directory = tmp_path_factory.mktemp("typing")
    for name, block in readme_blocks().items():
        if name.endswith(".py"):
            (directory / name).write_text(block)
    shutil.copy(ROOT / "examples" / IMPORTED, directory / IMPORTED)
    (directory / "good.py").write_text(textwrap.dedent(GOOD))
    (directory / "bad.py").write_text(textwrap.dedent(BAD))
    return directory


# One run of each checker over every program: a cold mypy reads LangChain's
# own types for a minute or more.
@pytest.mark.parametrize("checker", [
    "mypy",
    pytest.param("pyright", marks=pytest.mark.skipif(
        platform.machine() != "x86_64", reason="pyright's Node.js has no 32-bit build")),
])
def test_the_stubs_as_each_checker_sees_them(checker, folder):
    views = expected_views()
    program, at = reveal_program(views)
    (folder / "reveal.py").write_text(program)
    checked = [*PROGRAMS, "good.py", "bad.py", "reveal.py"]
    if checker == "mypy":
        messages = run_mypy(folder, [*checked, IMPORTED])
        bad = [f"bad.py:{line}: {kind}: {text}" for line, kind, text in messages.pop("bad.py")]
        expected_bad = BAD_ERRORS
    else:
        messages = run_pyright(folder, checked)
        bad = [(line, rule) for line, _, rule, _ in messages.pop("bad.py")]
        expected_bad = BAD_RULES
    seen = seen_in(checker, messages.pop("reveal.py"), views, at)
    assert bad == expected_bad
    # The README's programs and the documented use, without one message.
    assert messages == {name: [] for name in messages}
    assert seen == {name: view if view in ("untyped", "unseen") else "typed"
                    for name, view in views.items()}


def test_the_status_record_is_only_a_type():
    import orvantide
    assert not hasattr(orvantide, "ConnectionStatus")
    with pytest.raises(ImportError):
        from orvantide import ConnectionStatus  # noqa: F401


# From the repository root, as each program's header says to run it: the
# tree's stub source is then what the checkers read for `orvantide`, and it
# must be as clean under --strict as the installed copy.
@pytest.mark.parametrize("checker", [
    "mypy",
    pytest.param("pyright", marks=pytest.mark.skipif(
        platform.machine() != "x86_64", reason="pyright's Node.js has no 32-bit build")),
])
def test_the_programs_check_clean_from_the_root(checker, folder):
    programs = [f"examples/{name}" for name in PROGRAMS if (ROOT / "examples" / name).exists()]
    assert "examples/typed.py" in programs
    if checker == "mypy":
        command = [sys.executable, "-m", "mypy", *MYPY_OPTIONS, "--cache-dir",
                   str(folder / "cache"), *programs]
    else:
        command = [sys.executable, "-m", "pyright", "--pythonpath", sys.executable, *programs]
    result = subprocess.run(command, cwd=ROOT, capture_output=True, text=True)
    assert result.returncode == 0, result.stdout + result.stderr


@pytest.mark.skipif(not LANGCHAIN_1, reason="the stubs take langchain.agents from the 1.x line")
def test_the_stubs_match_the_built_module(tmp_path):
    # mypy's stubtest imports the module and holds every name and signature
    # of the stubs against it; the allowlist says what differs on purpose.
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "orvantide", "--allowlist",
         str(ROOT / "tests" / "stubtest_allowlist.txt")],
        cwd=tmp_path, capture_output=True, text=True)
    assert result.returncode == 0, result.stdout + result.stderr


def test_the_readme_names_every_any_of_the_stubs():
    readme = documentation()
    said = readme.partition("The stubs say `Any` where")[2].partition("\n\n")[0]
    named = set(re.findall(r"`(\w+)`", said)) - {"Any", "format", "None", "create_sql_agent"}
    stubs = (ROOT / "orvantide-stubs" / "__init__.pyi").read_text()
    typed_any = set(re.findall(r"(\w+): Any", stubs))
    if re.search(r"\) -> Any:", stubs):
        typed_any.add("run")
    assert named == typed_any
