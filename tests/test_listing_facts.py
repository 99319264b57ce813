"""The build's generator of the module's facts, orvantide/listing_facts.py,
over edited copies of the listing: an edit it can follow changes the header
the module is compiled with, and one it cannot stops the build at the line
that is not what it expected."""
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

from listed import LISTING, ROOT

GENERATOR = ROOT / "orvantide" / "listing_facts.py"
LINES = LISTING.splitlines(keepends=True)


def generated(tmp_path, text):
    """What the generator makes of the listing `text`, run as the build runs
    it: (its exit status, the headers or its error)."""
    listing, header = tmp_path / "base", tmp_path / "listed.hpp"
    methods = tmp_path / "listed_methods.hpp"
    listing.write_text(text)
    result = subprocess.run([sys.executable, str(GENERATOR), str(listing), str(header),
                             str(methods), str(tmp_path / "listing_text.hpp")],
                            capture_output=True, text=True)
    if result.returncode != 0:
        return result.returncode, result.stderr
    return result.returncode, header.read_text() + methods.read_text()


def line_of(text):
    """The number of the listing's line that begins with `text` (stripped)."""
    [number] = [i for i, line in enumerate(LINES, 1) if line.strip().startswith(text)]
    return number


def inserted_after(text, statement):
    """The listing with `statement` after the line beginning with `text`, as
    deeply indented."""
    number = line_of(text)
    indent = LINES[number - 1][:len(LINES[number - 1]) - len(LINES[number - 1].lstrip())]
    return "".join(LINES[:number] + [indent + statement + "\n"] + LINES[number:])


def replaced(old, new):
    assert LISTING.count(old) == 1, old
    return LISTING.replace(old, new)


REFUSED = [
    ("a-statement-more-in-connects-opening",
     inserted_after('self.connection_status["message"] = "Connection successful"', "pass"),
     line_of('self.connection_status["message"] = "Connection successful"') + 1,
     "expected connect's opening: the database stored, then \"connected\" and the message set: "
     "3 statements, not 4"),
    ("a-statement-more-in-getdbinstances-opening",
     "".join(LINES[:line_of("def getdbinstance") + 6] + ["            pass\n"]
             + LINES[line_of("def getdbinstance") + 6:]),
     line_of("def getdbinstance") + 7,
     "expected getdbinstance's opening: the database stored: 1 statement, not 2"),
    ("a-method-renamed", replaced("def run(self, query):", "def ask(self, query):"),
     line_of("def run(self, query):"),
     "expected only the methods DatabaseConnector.__init__, DatabaseConnector.connect, "
     "DatabaseConnector.getdbinstance, AgentRunner.__init__, AgentRunner.run"),
    ("a-keyword-only-parameter", replaced("def run(self, query):", "def run(self, *, query):"),
     line_of("def run(self, query):"),
     "expected parameters passed by position or keyword alone"),
    ("the-agent-built-by-position",
     replaced("create_sql_agent(\n                llm=self.llm,",
              "create_sql_agent(\n                self.llm,"),
     line_of("self.agent_runner = create_sql_agent("),
     "expected create_sql_agent called with keywords alone"),
    ("an-import-on-two-lines",
     replaced("from langchain.agents import create_sql_agent\n",
              "from langchain.agents import (\n    create_sql_agent)\n"),
     1, "expected the import statements on lines 1, 2, ..., one each"),
    ("an-import-aliased", replaced("import pymysql\n", "import pymysql as driver\n"),
     line_of("import pymysql"), "expected a plain import of an undotted module"),
    ("runs-test-by-a-loop",
     replaced("        if self.agent_runner:\n            return self.agent_runner.run(query)",
              "        while self.agent_runner:\n            return self.agent_runner.run(query)"),
     line_of("if self.agent_runner:"), "expected run's test, a If statement"),
    ("a-default-computed", replaced("verbose=True,", "verbose=not False,"),
     line_of("def __init__(self, llm, toolkit, verbose=True,"),
     "expected a default that is None, True, False or a global name's attribute"),
    # 1 == True, and the module would bind True where the listing says 1.
    ("a-default-equal-to-true", replaced("verbose=True,", "verbose=1,"),
     line_of("def __init__(self, llm, toolkit, verbose=True,"),
     "expected a default that is None, True, False or a global name's attribute"),
    ("two-messages-for-missing-credentials",
     "".join(LINES[:line_of("def getdbinstance")])
     + "".join(LINES[line_of("def getdbinstance"):]).replace(
         '"All database credentials must be provided"', '"Credentials missing"', 1),
     line_of("def getdbinstance") + 2,
     "expected the message for missing credentials of connect"),
    ("a-line-printed-from-a-name",
     replaced('print("Agent runner is not initialized.")', "print(message)"),
     line_of('print("Agent runner is not initialized.")'),
     "expected the line that says there is no agent as a string"),
]


@pytest.mark.parametrize("text, line, expected", [row[1:] for row in REFUSED],
                         ids=[row[0] for row in REFUSED])
def test_a_listing_of_another_shape_stops_the_build(tmp_path, text, line, expected):
    status, error = generated(tmp_path, text)
    assert status != 0
    assert error.strip().splitlines()[-1] == f"orvantide/base:{line}: {expected}"


def swapped(first, second):
    lines = list(LINES)
    lines[first - 1], lines[second - 1] = lines[second - 1], lines[first - 1]
    return "".join(lines)


@pytest.mark.parametrize("text", [
    swapped(1, 2),  # the first two imports in the other order
    swapped(10, 11),  # the star import after line 11's OpenAI
    replaced("from sqlalchemy import create_engine", "from sqlalchemy import text"),
    replaced('"Connection successful"', '"Connected"'),
    replaced("verbose=True,", "verbose=False,"),
], ids=["imports-1-and-2-swapped", "imports-10-and-11-swapped", "another-name-imported",
        "another-message", "another-default"])
def test_a_listing_that_imports_otherwise_makes_another_header(tmp_path, text):
    status, header = generated(tmp_path, text)
    assert status == 0, header
    assert header != generated(tmp_path, LISTING)[1]


# The module built from a copy of the tree whose listing alone is edited: a
# message, a default and an imported name. One build, on the main leg only.
EDITS = {
    '"Connection successful"': '"Connected"',
    "verbose=True,": "verbose=False,",
    "from sqlalchemy import create_engine": "from sqlalchemy import text",
}

FOLLOWS_THE_EDITS = """
import importlib.util, linecache, sys
spec = importlib.util.spec_from_file_location("orvantide", sys.argv[1])
orvantide = importlib.util.module_from_spec(spec)
spec.loader.exec_module(orvantide)

class Opened:
    @staticmethod
    def from_uri(uri):
        return object()

passed = {}
orvantide.SQLDatabase = Opened
orvantide.create_sql_agent = lambda **keywords: passed.update(keywords)
assert orvantide.DatabaseConnector("u", "p", "h", "n").connect()["message"] == "Connected"
assert orvantide.AgentRunner.__init__.__defaults__[0] is False
orvantide.AgentRunner(object(), object())
assert passed["verbose"] is False
import sqlalchemy
assert orvantide.text is sqlalchemy.text and "create_engine" not in vars(orvantide)
assert linecache.getline("orvantide/base", 8) == "from sqlalchemy import text\\n"
"""


@pytest.mark.same_on_every_interpreter
@pytest.mark.same_on_every_line
def test_the_module_built_from_an_edited_listing_follows_it(tmp_path):
    cmake = shutil.which("cmake", path=str(Path(sys.executable).parent)) or shutil.which("cmake")
    if cmake is None:
        pytest.skip("needs cmake")
    tree = tmp_path / "tree"
    tree.mkdir()
    shutil.copy(ROOT / "CMakeLists.txt", tree)
    for folder in ("orvantide", "orvantide-stubs"):
        shutil.copytree(ROOT / folder, tree / folder,
                        ignore=shutil.ignore_patterns("__pycache__"))
    listing = tree / "orvantide" / "base"
    text = listing.read_text()
    for old, new in EDITS.items():
        assert text.count(old) == 1, old
        text = text.replace(old, new)
    listing.write_text(text)
    build = tmp_path / "build"
    subprocess.run([cmake, "-S", str(tree), "-B", str(build), "-DCMAKE_BUILD_TYPE=Debug",
                    f"-DPython_EXECUTABLE={sys.executable}"], check=True, capture_output=True)
    subprocess.run([cmake, "--build", str(build), "--target", "orvantide", "--parallel", "2"],
                   check=True, capture_output=True)
    [built] = build.glob(f"orvantide{sysconfig.get_config_var('EXT_SUFFIX')}")
    result = subprocess.run([sys.executable, "-c", FOLLOWS_THE_EDITS, str(built)],
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
