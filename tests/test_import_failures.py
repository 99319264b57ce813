"""Import-time failures, each in a fresh interpreter over the stand-in
LangChain: the error, the "init orvantide" entry with the failed statement's
line, and what the failed module had bound by then."""
import re
import sys
import textwrap

import pytest
from packaging.requirements import Requirement

from children import run_python
from listed import LINE, MODULE_INIT, ROOT
from readme import documentation

# Where langchain_classic cannot be found, the module takes the older line.
OLDER_LINE = 'sys.modules["langchain_classic"] = None\n'
INSTALL_NOTE = (
    "orvantide needs one of LangChain's release lines: the current one "
    "(pip install langchain-classic 'langchain-community>=0.4,<0.5' langchain-openai) "
    "or an older one (pip install 'langchain>=0.3,<0.4' 'langchain-community>=0.3,<0.4' openai)."
)



def installed_by(command):
    """The names of the packages a `pip install ...` command names."""
    return {Requirement(word.strip("'")).name.lower() for word in command.split()[2:]}


@pytest.mark.same_on_every_interpreter
@pytest.mark.same_on_every_line
@pytest.mark.module_alone
def test_the_notes_older_line_is_the_readmes_and_what_its_ci_leg_installs():
    # Followed exactly, the command gives what the README's programs need
    # there: the 0.3 leg's venv, which runs them, is made from the same
    # packages (and the module's own dependencies, which pip adds).
    older = re.search(r"an older one \((pip install [^)]*)\)", INSTALL_NOTE)[1]
    row = re.search(r"^\| 0\.3 \|.*$", documentation(), re.M)[0]
    assert f"`{older}`" in row
    header = (ROOT / "requirements" / "langchain-0.3.txt").read_text()
    refreshed = re.search(r"To refresh: in a new venv of CPython [\d.]+, `(pip install [^`]*)`",
                          header.replace("\n# ", " "))[1]
    assert installed_by(refreshed) - {"sqlalchemy", "pymysql"} == installed_by(older)
    assert "openai" in installed_by(older)


# Before 3.12 an Enum class said only the missing name.
MISSING_MEMBER = ("type object 'AgentType' has no attribute 'ZERO_SHOT_REACT_DESCRIPTION'"
                  if sys.version_info >= (3, 12) else "ZERO_SHOT_REACT_DESCRIPTION")

# Executes a module object made from the spec directly, so that the failed
# module's namespace can still be looked at afterwards.
# The names are those the failed statement's entry sees: its frame's
# globals, which are the failed module's namespace.
EXECUTE = """
import importlib.util, warnings
from entries import listing_entries
warnings.simplefilter("ignore")
{setup}
spec = importlib.util.find_spec("orvantide")
module = importlib.util.module_from_spec(spec)
namespace = vars(module)
try:
    spec.loader.exec_module(module)
    error = None
except BaseException as exc:
    entries = listing_entries(exc)
    error = [type(exc).__name__, str(exc), [[name, line] for name, line, _ in entries],
             getattr(exc, "__notes__", [])]
    namespace = entries[-1][2].f_globals if entries else {{}}
sys.stdout.write(json.dumps({{"error": error, "names": list(namespace),
                             "module's own": namespace is vars(module)}}) + "\\n")
"""

# The stand-ins' two LangChain lines, as a test's setup chooses them: the
# 1.x line wherever langchain_classic can be found, the older one otherwise.
FIRST_IMPORT = LINE.import_lines["from langchain.agents import create_sql_agent"]
STAR_IMPORT = LINE.import_lines["from langchain.agents import *"]
CHAT_MODELS_IMPORT = LINE.import_lines["from langchain.chat_models import ChatOpenAI"]
LINES = {"1.x": ("", "langchain_classic"), "0.3": (OLDER_LINE, "langchain")}

FAILURES = [
    pytest.param(
        "no-create-sql-agent", "",
        "ImportError", "cannot import name create_sql_agent", FIRST_IMPORT,
        [], ["create_sql_agent"],
        id="missing-name", marks=pytest.mark.differs("import-messages"),
    ),
    pytest.param(
        "no-zero-shot", "",
        "AttributeError", MISSING_MEMBER, LINE.runner_init_default_agent_type,
        ["DatabaseConnector", "pymysql", "star_exported"], ["AgentRunner", "__test__"],
        id="agent-type-without-default",
    ),
    pytest.param(
        "all-names-missing", "",
        "AttributeError", "module '{top}.agents' has no attribute 'missing_name'", STAR_IMPORT,
        ["os", "AgentExecutor"], ["star_exported", "pymysql"],
        id="all-lists-a-missing-name", marks=pytest.mark.differs("star-import"),
    ),
    pytest.param(
        None, "import builtins; del builtins.print",
        "NameError", "name 'print' is not defined", LINE.module_start,
        [], ["create_sql_agent"],
        id="print-missing", marks=pytest.mark.differs("cached-print"),
    ),
]


def import_outcome(setup, fault=None):
    return run_python(EXECUTE.format(setup=setup), fakes=True, fault=fault)


@pytest.mark.parametrize("line_name", LINES)
@pytest.mark.parametrize("fault, setup, kind, text, line, bound, unbound", FAILURES)
def test_failed_import(line_name, fault, setup, kind, text, line, bound, unbound):
    line_setup, top = LINES[line_name]
    outcome = import_outcome(line_setup + setup, fault)
    error_kind, message, entries, notes = outcome["error"]
    assert error_kind == kind
    assert message == text.format(top=top)
    assert entries == [[MODULE_INIT, line]]
    assert outcome["module's own"]
    # Only a LangChain that cannot be imported says what to install.
    assert notes == ([INSTALL_NOTE] if kind == "ImportError" else [])
    names = set(outcome["names"])
    assert set(bound) <= names
    assert not set(unbound) & names


def test_pdb_sees_the_namespace_of_the_failed_import():
    # A post-mortem of the failed import, gone up to its entry (from the
    # frames below it: enum's own __getattr__ before 3.12), evaluates in the
    # entry's frame: the names bound before the failed statement (line 57)
    # are there, and the class it was making is not.
    shown = run_python("""
        import traceback, warnings
        from entries import pdb_post_mortem
        warnings.simplefilter("ignore")
        try:
            import orvantide
        except AttributeError as exc:
            files = [frame.f_code.co_filename for frame, _ in traceback.walk_tb(exc.__traceback__)]
            below = len(files) - 1 - files.index("orvantide/base")
            commands = "up\\n" * below
            commands += "p DatabaseConnector.__qualname__\\np 'AgentRunner' in globals()\\nquit\\n"
            print(json.dumps(pdb_post_mortem(exc.__traceback__, commands)))
        """, fakes=True, fault="no-zero-shot")
    assert "'DatabaseConnector'\n" in shown and "False\n" in shown, shown


@pytest.mark.parametrize("line_name", LINES)
def test_each_line_imports_from_its_own_paths(line_name):
    line_setup, top = LINES[line_name]
    outcome = run_python(line_setup + textwrap.dedent("""
        import orvantide
        print(json.dumps({name: getattr(orvantide, name).__module__
                          for name in ("create_sql_agent", "AgentType", "ChatOpenAI", "OpenAI",
                                       "SQLDatabase", "SQLDatabaseToolkit", "AgentExecutor")}))
        """), fakes=True)
    chat_models = "langchain_openai" if top == "langchain_classic" else "langchain.chat_models"
    assert outcome == {
        "create_sql_agent": f"{top}.agents",
        "AgentType": f"{top}.agents.agent_types",
        "ChatOpenAI": chat_models,
        "OpenAI": f"{top}.llms",
        "SQLDatabase": f"{top}.sql_database",
        "SQLDatabaseToolkit": f"{top}.agents.agent_toolkits",
        "AgentExecutor": f"{top}.agents",
    }


@pytest.mark.parametrize(
    "setup, text, line",
    [
        pytest.param(
            OLDER_LINE + 'sys.modules["langchain"] = None',
            "import of langchain halted; None in sys.modules",
            FIRST_IMPORT,
            id="no-langchain-at-all",
        ),
        pytest.param(
            'sys.modules["langchain_openai"] = None',
            "import of langchain_openai halted; None in sys.modules",
            CHAT_MODELS_IMPORT,
            id="1.x-without-langchain-openai",
        ),
    ],
)
@pytest.mark.differs("import-messages")
def test_a_missing_line_says_what_to_install(setup, text, line):
    error_kind, message, entries, notes = import_outcome(setup)["error"]
    assert (error_kind, message, entries) == ("ModuleNotFoundError", text, [[MODULE_INIT, line]])
    assert notes == [INSTALL_NOTE]


# An import hook that refuses the line's agents package with an ImportError
# of its own, which names no module.
REFUSING_HOOK = """
class Refusing:
    def find_spec(self, name, path=None, target=None):
        if name.endswith(".agents"):
            raise ImportError("the hook refuses " + name)
sys.meta_path.insert(0, Refusing())
"""


@pytest.mark.parametrize("line_name", LINES)
def test_an_import_error_of_someone_elses_says_nothing_of_installing(line_name):
    line_setup, top = LINES[line_name]
    error_kind, message, entries, notes = import_outcome(line_setup + REFUSING_HOOK)["error"]
    assert (error_kind, message, entries) == (
        "ImportError", f"the hook refuses {top}.agents", [[MODULE_INIT, FIRST_IMPORT]])
    assert notes == []


# Import errors about modules that installing LangChain cannot mend: one it
# imports that is missing, and a file of the program's own that shadows one.
NOT_LANGCHAINS = {
    "a-dependency-missing": 'sys.modules["linecache"] = None\n',
    "a-program-file-shadowing-one": "",
}


# The note is the module's own, and the twin's fresh interpreter would pay
# for a second import of LangChain.
@pytest.mark.real_dependencies
@pytest.mark.module_alone
@pytest.mark.parametrize("case", NOT_LANGCHAINS)
def test_an_import_error_about_another_module_says_nothing_of_installing(tmp_path, case):
    (tmp_path / "requests.py").write_text("# the program's own requests\n")
    outcome = run_python(NOT_LANGCHAINS[case] + textwrap.dedent("""
        try:
            import orvantide
        except ImportError as exc:
            print(json.dumps(getattr(exc, "__notes__", [])))
        """), cwd=tmp_path if case.endswith("shadowing-one") else None)
    assert outcome == []


@pytest.mark.parametrize("line_name", LINES)
@pytest.mark.parametrize("setup, module", [
    ('sys.modules["linecache"] = None\n', "linecache"),
    ("", "requests"),
], ids=["a-dependency-missing", "a-program-file-shadowing-one"])
def test_a_langchain_that_fails_on_another_module_says_nothing_of_installing(
        tmp_path, line_name, setup, module):
    (tmp_path / "requests.py").write_text("# the program's own requests\n")
    outcome = run_python(LINES[line_name][0] + setup + textwrap.dedent("""
        try:
            import orvantide
        except ImportError as exc:
            print(json.dumps([exc.name, getattr(exc, "__notes__", [])]))
        """), fakes=True, fault="needs-dependencies", cwd=tmp_path)
    assert outcome == [module, []]


@pytest.mark.parametrize("line_name", LINES)
def test_deprecations_raised_by_the_imports_are_not_shown(line_name):
    # Even where they are errors; other warnings pass as usual, and the
    # caller's filters are as they were.
    outcome = run_python(LINES[line_name][0] + textwrap.dedent("""
        import warnings
        warnings.simplefilter("error", DeprecationWarning)
        warnings.simplefilter("error", PendingDeprecationWarning)
        before = list(warnings.filters)
        with warnings.catch_warnings(record=True) as shown:
            import orvantide
        print(json.dumps({"shown": [str(warning.message) for warning in shown],
                          "filters kept": warnings.filters == before}))
        """), fakes=True, fault="warns")
    assert outcome == {"shown": ["worth knowing"], "filters kept": True}


@pytest.mark.parametrize("line_name", LINES)
def test_another_packages_deprecation_during_the_imports_is_shown(line_name, tmp_path):
    # A PyMySQL that warns as it is imported: its warning reaches the
    # program's filters as it would without the module.
    (tmp_path / "pymysql.py").write_text(
        "import warnings\nwarnings.warn(\"pymysql's own\", DeprecationWarning, stacklevel=1)\n")
    outcome = run_python(LINES[line_name][0] + textwrap.dedent("""
        import warnings
        with warnings.catch_warnings(record=True) as shown:
            warnings.simplefilter("always")
            import orvantide
        print(json.dumps([str(warning.message) for warning in shown]))
        """), fakes=True, fault="warns", cwd=tmp_path)
    assert outcome == ["worth knowing", "pymysql's own"]


def test_from_import_falls_back_to_registered_submodule():
    outcome = run_python(
        """
        import types, warnings
        warnings.simplefilter("ignore")
        stand_in = types.ModuleType("langchain_classic.agents.create_sql_agent")
        sys.modules["langchain_classic.agents.create_sql_agent"] = stand_in
        import orvantide
        print(json.dumps(orvantide.create_sql_agent is stand_in))
        """,
        fakes=True,
        fault="no-create-sql-agent",
    )
    assert outcome is True


def test_star_import_without_all_takes_public_names():
    outcome = import_outcome("", "no-all")
    assert outcome["error"] is None
    names = outcome["names"]
    assert {"star_exported", "create_sql_agent", "FAULT"} <= set(names)
    assert "_private" not in names


def test_star_import_binds_a_private_name_that_all_lists():
    outcome = import_outcome("", "all-lists-private")
    assert outcome["error"] is None
    assert "_private" in outcome["names"]


SQLALCHEMY_IMPORT = LINE.import_lines["from sqlalchemy import create_engine"]
OS_IMPORT = LINE.import_lines["import os"]


def test_os_is_imported_after_create_engine_and_before_the_star_import():
    # A failure at the line before `import os` leaves os unbound; the star
    # import's failure, after it, leaves it bound (the table above).
    assert SQLALCHEMY_IMPORT < OS_IMPORT < STAR_IMPORT
    outcome = import_outcome("import sqlalchemy; del sqlalchemy.create_engine\n")
    error_kind, _, entries, _ = outcome["error"]
    assert (error_kind, entries) == ("ImportError", [[MODULE_INIT, SQLALCHEMY_IMPORT]])
    names = set(outcome["names"])
    assert {"ChatOpenAI", "AgentType"} <= names
    assert not {"create_engine", "os", "pymysql"} & names


def test_failed_import_is_retried_from_scratch():
    outcome = run_python(
        """
        import os, warnings
        warnings.simplefilter("ignore")
        try:
            import orvantide
        except AttributeError:
            pass
        failed = sys.modules.pop("orvantide", None)
        os.environ.pop("FAKE_LANGCHAIN_FAULT")
        for name in [name for name in sys.modules if name.startswith("langchain")]:
            del sys.modules[name]
        import orvantide
        print(json.dumps({
            "new_module": orvantide is not failed,
            "complete": hasattr(orvantide, "AgentRunner") and orvantide.__test__ == {},
        }))
        """,
        fakes=True,
        fault="no-zero-shot",
    )
    assert outcome == {"new_module": True, "complete": True}


@pytest.mark.differs("import-function")
def test_replaced_import_function_is_not_consulted():
    outcome = run_python(
        """
        import builtins, warnings
        warnings.simplefilter("ignore")
        calls = []
        original = builtins.__import__
        def spying_import(name, globals=None, *args, **kwargs):
            if globals is not None and globals.get("__name__") == "orvantide":
                calls.append(name)
            return original(name, globals, *args, **kwargs)
        builtins.__import__ = spying_import
        import orvantide
        builtins.__import__ = original
        print(json.dumps(calls))
        """,
        fakes=True,
    )
    assert outcome == []


# What AgentRunner.run quiets the agent's run with comes from langchain-core;
# a release without it leaves the run as it is, and a failing lookup fails
# the import at its last statement.
QUIET_RUN = """
import contextlib, types
from entries import module_entries
entered = []
fake = types.ModuleType("langchain_core._api.deprecation")
if {kind!r} == "recording":
    @contextlib.contextmanager
    def suppress_langchain_deprecation_warning():
        entered.append(True)
        yield
    fake.suppress_langchain_deprecation_warning = suppress_langchain_deprecation_warning
elif {kind!r} == "raising":
    def __getattr__(name):
        raise LookupError("no names here")
    fake.__getattr__ = __getattr__
sys.modules["langchain_core._api.deprecation"] = None if {kind!r} == "missing" else fake
try:
    import orvantide
except BaseException as exc:
    print(json.dumps({{"error": [type(exc).__name__, str(exc), module_entries(exc)]}}))
    raise SystemExit
runner = orvantide.AgentRunner.__new__(orvantide.AgentRunner)
runner.agent_runner = types.SimpleNamespace(run=lambda question: question)
print(json.dumps({{"error": None, "answer": runner.run("q"), "entered": entered}}))
"""


@pytest.mark.parametrize("kind, outcome", [
    pytest.param("recording", {"error": None, "answer": "q", "entered": [True]},
                 marks=pytest.mark.differs("quiet-deprecations")),
    ("without", {"error": None, "answer": "q", "entered": []}),
    ("missing", {"error": None, "answer": "q", "entered": []}),
    pytest.param("raising", {"error": ["LookupError", "no names here",
                                       [[MODULE_INIT, LINE.import_lines["import pymysql"]]]]},
                 marks=pytest.mark.differs("quiet-deprecations")),
])
def test_the_runs_quieting_comes_from_langchain_core_where_it_has_it(kind, outcome):
    assert run_python(QUIET_RUN.format(kind=kind), fakes=True) == outcome
