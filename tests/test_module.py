"""The module as imported: its namespace, its classes, and the rules that it
is initialised once per process and lives in one interpreter."""
import builtins
import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pymysql
import pytest
import sqlalchemy

import orvantide
import children
from children import run_python
from langchain_line import langchain_module

agents = langchain_module("langchain.agents")
agent_types = langchain_module("langchain.agents.agent_types")


def test_namespace_holds_the_imported_names():
    namespace = vars(orvantide)
    expected = {
        "__builtins__": builtins,
        "create_sql_agent": agents.create_sql_agent,
        "SQLDatabaseToolkit": langchain_module(
            "langchain.agents.agent_toolkits"
        ).SQLDatabaseToolkit,
        "AgentExecutor": agents.AgentExecutor,
        "AgentType": agent_types.AgentType,
        "ChatOpenAI": langchain_module("langchain.chat_models").ChatOpenAI,
        "create_engine": sqlalchemy.create_engine,
        "os": os,
        # rebound after the star import, on lines 11 and 12
        "OpenAI": langchain_module("langchain.llms").OpenAI,
        "SQLDatabase": langchain_module("langchain.sql_database").SQLDatabase,
        "pymysql": pymysql,
    }
    for name, value in expected.items():
        assert namespace[name] is value, name
    for name in agents.__all__:
        assert namespace[name] is getattr(agents, name), name
    assert orvantide.__test__ == {}
    assert orvantide.__name__ == "orvantide"
    assert orvantide.__doc__ is None
    assert orvantide.__file__ == orvantide.__spec__.origin
    assert "__path__" not in namespace


def fresh_namespace():
    """The names of a fresh import's namespace, in order. Other tests delete
    and restore names, which moves them in this process's namespace."""
    return run_python("""
        import warnings
        warnings.simplefilter("ignore")
        import orvantide
        print(json.dumps(list(vars(orvantide))))
    """, preloaded=True)


def test_namespace_is_bound_in_source_order():
    keys = fresh_namespace()
    order = ["__builtins__", "create_sql_agent", "SQLDatabaseToolkit", "SQLDatabase", "OpenAI",
             "AgentExecutor", "AgentType", "ChatOpenAI", "create_engine", "os", "pymysql",
             "DatabaseConnector", "AgentRunner", "__test__"]
    assert [key for key in keys if key in order] == order


@pytest.mark.differs("helpers-unbound")
def test_nothing_is_bound_after_the_classes_and_test_table():
    keys = fresh_namespace()
    assert keys[-1] == "__test__"
    assert not {"database_uri", "without_password", "without_secrets"} & set(keys)


@pytest.mark.parametrize(
    "cls, methods",
    [
        (orvantide.DatabaseConnector, ["__init__", "connect", "getdbinstance"]),
        (orvantide.AgentRunner, ["__init__", "run"]),
    ],
)
def test_classes_are_plain_classes(cls, methods):
    assert type(cls) is type
    assert cls.__bases__ == (object,)
    assert cls.__module__ == "orvantide"
    assert cls.__qualname__ == cls.__name__
    assert cls.__doc__ is None
    assert [key for key in vars(cls) if key not in CLASS_STATEMENTS_OWN][: len(methods) + 1] == [
        "__module__", *methods]


# What a class statement stores beside the namespace from 3.13 on.
CLASS_STATEMENTS_OWN = ("__firstlineno__", "__static_attributes__")


@pytest.mark.skipif(sys.version_info < (3, 13), reason="a class statement stores them from 3.13 on")
@pytest.mark.differs("class-statement")
@pytest.mark.parametrize("cls", [orvantide.DatabaseConnector, orvantide.AgentRunner])
def test_classes_hold_the_namespace_alone(cls):
    assert not set(CLASS_STATEMENTS_OWN) & set(vars(cls))


@pytest.mark.differs("one-initialisation")
def test_reimport_and_reload_give_the_same_module():
    outcome = run_python("""
        import importlib, importlib.util, warnings
        warnings.simplefilter("ignore")
        import orvantide
        classes = (orvantide.DatabaseConnector, orvantide.AgentRunner)
        del sys.modules["orvantide"]
        again = importlib.import_module("orvantide")
        reloaded = importlib.reload(again)
        found = importlib.util.find_spec("orvantide")
        print(json.dumps({
            "same module": again is orvantide and reloaded is orvantide,
            "same classes": (again.DatabaseConnector, again.AgentRunner) == classes,
            "found": [found is again.__spec__, found.origin == again.__file__],
            "still works": again.DatabaseConnector().connect()["message"],
        }))
    """, preloaded=True)
    assert outcome == {"same module": True, "same classes": True, "found": [True, True],
                       "still works": "All database credentials must be provided"}


def test_agent_type_default_is_captured_at_import(monkeypatch):
    captured = agent_types.AgentType.ZERO_SHOT_REACT_DESCRIPTION
    monkeypatch.setattr(orvantide, "AgentType", None)
    defaults = orvantide.AgentRunner.__init__.__defaults__
    assert defaults == (True, captured)
    assert defaults[1] is captured
    assert orvantide.AgentRunner.__init__.__defaults__ is defaults


@pytest.mark.differs("one-initialisation")
def test_second_module_object_cannot_be_executed():
    outcome = run_python(
        """
        import importlib.util, warnings
        from entries import module_entries
        warnings.simplefilter("ignore")
        spec = importlib.util.find_spec("orvantide")
        first = importlib.util.module_from_spec(spec)
        second = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(first)
        try:
            spec.loader.exec_module(second)
            error = None
        except RuntimeError as exc:
            error = [str(exc), module_entries(exc)]
        print(json.dumps({
            "distinct": first is not second,
            "error": error,
            "registered": sys.modules["orvantide"] is first,
            "second_empty": not hasattr(second, "DatabaseConnector"),
        }))
        """, preloaded=True)
    assert outcome == {
        "distinct": True,
        "error": [
            "Module 'orvantide' has already been imported. Re-initialisation is not supported.",
            [],
        ],
        "registered": True,
        "second_empty": True,
    }


# A new interpreter imports the module itself: the twin is found only where
# a test puts its finder.
@pytest.mark.module_alone
def test_second_interpreter_is_refused():
    outcome = run_python(
        """
        import os, warnings
        warnings.simplefilter("ignore")
        import orvantide
        try:  # 3.13 renamed the module and took a config by name
            import _interpreters as interpreters
            interpreter = interpreters.create("legacy")
        except ImportError:
            import _xxsubinterpreters as interpreters
            interpreter = interpreters.create(isolated=False)
        read_end, write_end = os.pipe()
        interpreters.run_string(interpreter, f'''
        import os
        try:
            import orvantide
            message = "imported"
        except ImportError as exc:
            message = "ImportError: " + str(exc)
        os.write({write_end}, message.encode())
        '''.replace("\\n        ", "\\n"))
        interpreters.destroy(interpreter)
        print(json.dumps(os.read(read_end, 1000).decode()))
        """, preloaded=True)
    assert outcome == (
        "ImportError: Interpreter change detected - this module can only be loaded into one "
        "interpreter per process."
    )


BUILT_FOR = "%d.%d" % sys.version_info[:2]
OTHER_VERSIONS = [v for v in ("3.11", "3.12", "3.13", "3.14", "3.15") if v != BUILT_FOR]


def python_of(version):
    """A CPython of `version` that runs, from PATH or pyenv, or None."""
    candidates = [shutil.which(f"python{version}")]
    try:
        root = subprocess.run(["pyenv", "root"], capture_output=True, text=True).stdout.strip()
        candidates += sorted(Path(root).glob(f"versions/{version}.*/bin/python{version}"))
    except OSError:
        pass
    for candidate in filter(None, candidates):
        probe = subprocess.run([str(candidate), "-c", "pass"], capture_output=True)
        if probe.returncode == 0:
            return str(candidate)
    return None


@pytest.fixture(params=OTHER_VERSIONS)
def module_under_other_python(request, tmp_path, installed_module_path):
    python = python_of(request.param)
    if python is None:
        pytest.skip(f"no CPython {request.param} on this machine")
    shutil.copy(installed_module_path, tmp_path / "orvantide.so")
    return request.param, python, tmp_path


# Under the other interpreter the stand-in LangChain takes the place of the
# real one, and the two other packages are bare modules: only the module's
# own work is run.
IMPORT_UNDER_OTHER = """
sys.path.insert(0, {directory!r})
import types, warnings
for name in ("sqlalchemy", "pymysql"):
    sys.modules[name] = types.ModuleType(name)
sys.modules["sqlalchemy"].create_engine = object()
try:
    if sys.warnoptions:  # the filters given on the command line decide
        caught = []
        import orvantide
    else:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always", RuntimeWarning)
            import orvantide
    outcome = {{"warnings": [[w.category.__name__, str(w.message)] for w in caught
                             if w.category is RuntimeWarning],
               "imported": hasattr(orvantide, "AgentRunner")}}
except BaseException as exc:
    from entries import module_entries
    outcome = {{"error": [type(exc).__name__, str(exc)], "entries": module_entries(exc)}}
print(json.dumps(outcome))
"""


def load_failure(runtime):
    """What stops a build for this interpreter from loading in `runtime`, if
    anything: a clear error, never a crash. From 3.12 on the module calls
    functions 3.11 lacks, and a 3.11 build calls one that 3.12 renamed; from
    3.15 on, the module definition's slots have numbers older interpreters do
    not know."""
    built, other = (tuple(map(int, v.split("."))) for v in (BUILT_FOR, runtime))
    if (built == (3, 11)) != (other == (3, 11)):
        return ["ImportError", "undefined symbol: Py"]
    if built >= (3, 15) > other:
        return ["SystemError", "uses unknown slot ID"]
    return None


def version_warning(runtime):
    return (f"compile time Python version {BUILT_FOR} of module 'orvantide' does not match "
            f"runtime version {runtime}")


def assert_load_failure(outcome, expected):
    kind, message = outcome["error"]
    assert kind == expected[0] and expected[1] in message, outcome


@pytest.mark.differs("version-check")
def test_other_python_version_warns_and_goes_on(module_under_other_python):
    runtime, python, directory = module_under_other_python
    outcome = run_python(IMPORT_UNDER_OTHER.format(directory=str(directory)), python=python,
                         fakes=True)
    failure = load_failure(runtime)
    if failure is None:
        assert outcome == {"warnings": [["RuntimeWarning", version_warning(runtime)]],
                           "imported": True}
    else:
        assert_load_failure(outcome, failure)


@pytest.mark.differs("version-check")
def test_version_warning_as_error_fails_the_import(module_under_other_python):
    runtime, python, directory = module_under_other_python
    outcome = run_python(IMPORT_UNDER_OTHER.format(directory=str(directory)), python=python,
                         fakes=True, extra_args=("-W", "error"))
    failure = load_failure(runtime)
    if failure is None:
        assert outcome == {"error": ["RuntimeWarning", version_warning(runtime)], "entries": []}
    else:
        assert_load_failure(outcome, failure)


def test_same_python_version_does_not_warn():
    outcome = run_python(
        """
        import warnings
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            import orvantide
        print(json.dumps([str(w.message) for w in caught if w.category is RuntimeWarning]))
        """, preloaded=True)
    assert outcome == []


IMPORTED_FILTERS = """
import json, sys, warnings
sys.path.insert(0, {tests!r})
import langchain_line, listed
for path in listed.FACTS.imported:
    langchain_line.langchain_module(path)
print(json.dumps([repr(entry) for entry in warnings.filters]))
"""


@pytest.mark.module_alone
@pytest.mark.real_dependencies
def test_a_preloaded_child_has_the_filters_a_program_has():
    # The forked children start as a program that imported LangChain does,
    # with the warning filters LangChain put in place.
    tests = str(Path(__file__).parent)
    fresh = subprocess.run([sys.executable, "-c", IMPORTED_FILTERS.format(tests=tests)],
                           env=children.environment_without("PYTHONWARNINGS"),
                           capture_output=True, text=True, check=True).stdout
    child = run_python("""
        import json, warnings
        print(json.dumps([repr(entry) for entry in warnings.filters]))
        """, preloaded=True)
    assert child == json.loads(fresh.splitlines()[-1])


@pytest.mark.module_alone
def test_loaded_under_a_dotted_name_the_methods_and_classes_keep_orvantide():
    # Their __module__ is the module's own name, not the name it was loaded
    # under: the first load in the process is this one.
    names = run_python("""
        import importlib.util, types
        package = types.ModuleType("vendored")
        package.__path__ = []
        sys.modules["vendored"] = package
        origin = importlib.util.find_spec("orvantide").origin
        spec = importlib.util.spec_from_file_location("vendored.orvantide", origin)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        D, A = module.DatabaseConnector, module.AgentRunner
        methods = [D.__init__, D.connect, D.getdbinstance, A.__init__, A.run]
        print(json.dumps([module.__name__, D.__module__, A.__module__,
                          *[method.__module__ for method in methods]]))
    """)
    assert names == ["vendored.orvantide"] + ["orvantide"] * 7
