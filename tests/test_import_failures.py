"""Import-time failures, each in a fresh interpreter over the stand-in
LangChain: the error, the "init orvantide" entry with the failed statement's
line, and what the failed module had bound by then."""
import sys

import pytest

from helpers import run_python

# Before 3.12 an Enum class said only the missing name.
MISSING_MEMBER = ("type object 'AgentType' has no attribute 'ZERO_SHOT_REACT_DESCRIPTION'"
                  if sys.version_info >= (3, 12) else "ZERO_SHOT_REACT_DESCRIPTION")

# Executes a module object made from the spec directly, so that the failed
# module's namespace can still be looked at afterwards.
EXECUTE = """
import importlib.util, warnings
from helpers import module_entries
warnings.simplefilter("ignore")
{setup}
spec = importlib.util.find_spec("orvantide")
module = importlib.util.module_from_spec(spec)
try:
    spec.loader.exec_module(module)
    error = None
except BaseException as exc:
    error = [type(exc).__name__, str(exc), module_entries(exc)]
sys.stdout.write(json.dumps({{"error": error, "names": list(vars(module))}}) + "\\n")
"""

FAILURES = [
    pytest.param(
        "no-create-sql-agent", "",
        "ImportError", "cannot import name create_sql_agent", 1,
        [], ["create_sql_agent"],
        id="missing-name",
    ),
    pytest.param(
        "no-zero-shot", "",
        "AttributeError", MISSING_MEMBER, 57,
        ["DatabaseConnector", "pymysql", "star_exported"], ["AgentRunner", "__test__"],
        id="agent-type-without-default",
    ),
    pytest.param(
        "all-names-missing", "",
        "AttributeError", "module 'langchain.agents' has no attribute 'missing_name'", 10,
        ["os", "AgentExecutor"], ["star_exported", "pymysql"],
        id="all-lists-a-missing-name",
    ),
    pytest.param(
        None, "import builtins; del builtins.print",
        "NameError", "name 'print' is not defined", 1,
        [], ["create_sql_agent"],
        id="print-missing",
    ),
]


@pytest.mark.parametrize("fault, setup, kind, text, line, bound, unbound", FAILURES)
def test_failed_import(fault, setup, kind, text, line, bound, unbound):
    outcome = run_python(EXECUTE.format(setup=setup), fakes=True, fault=fault)
    error_kind, message, entries = outcome["error"]
    assert error_kind == kind
    assert message == text
    assert entries == [["init orvantide", line]]
    names = set(outcome["names"])
    assert set(bound) <= names
    assert not set(unbound) & names


def test_from_import_falls_back_to_registered_submodule():
    outcome = run_python(
        """
        import types, warnings
        warnings.simplefilter("ignore")
        stand_in = types.ModuleType("langchain.agents.create_sql_agent")
        sys.modules["langchain.agents.create_sql_agent"] = stand_in
        import orvantide
        print(json.dumps(orvantide.create_sql_agent is stand_in))
        """,
        fakes=True,
        fault="no-create-sql-agent",
    )
    assert outcome is True


def test_star_import_without_all_takes_public_names():
    outcome = run_python(EXECUTE.format(setup=""), fakes=True, fault="no-all")
    assert outcome["error"] is None
    names = outcome["names"]
    assert {"star_exported", "create_sql_agent", "FAULT"} <= set(names)
    assert "_private" not in names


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
