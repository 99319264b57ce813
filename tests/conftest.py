import ast
import sys
import types
from pathlib import Path

import pytest
from _pytest.assertion.rewrite import rewrite_asserts

# Imported first: it puts the stand-ins in place, where asked for.
from langchain_line import STANDIN

import children
from doubles import CreateSqlAgentDouble, Doubles


# orvantide is imported by the fixtures that use it, not here: under
# pytest-xdist this file is loaded by the controlling process too, which runs
# no test and would import LangChain only to drop it.

# Over the stand-ins there is no database server or model to talk to, and
# nothing real for the stubs to be checked against.
collect_ignore = ["integration", "test_typing.py"] if STANDIN else []

# The behaviour tests, which run over the module and over its twin
# (tests/twin.py): each of these files is collected a second time, as
# "FILE::twin", with `orvantide` its twin wherever the file imports it.
SHARED = {"test_connector_state.py", "test_connect.py", "test_agent_runner.py",
          "test_binding.py", "test_function.py", "test_module.py", "test_import_failures.py",
          "test_listing.py", "test_engines.py"}


class TwinModule(pytest.Module):
    """A shared test file, imported anew with the twin as `orvantide`."""

    def _getobj(self):
        import twin
        source = self.path.read_bytes()
        tree = ast.parse(source, str(self.path))
        rewrite_asserts(tree, source, str(self.path), self.config)
        name = f"{self.path.stem}_over_the_twin"
        module = types.ModuleType(name)
        module.__file__ = str(self.path)
        sys.modules[name] = module
        the_twin = twin.shared()  # which imports the module first
        module_itself = sys.modules.get("orvantide")
        sys.modules["orvantide"] = the_twin
        try:
            exec(compile(tree, str(self.path), "exec"), vars(module))
        finally:
            if module_itself is None:
                del sys.modules["orvantide"]
            else:
                sys.modules["orvantide"] = module_itself
        return module


def pytest_collect_file(file_path, parent):
    if file_path.name in SHARED and file_path.parent == Path(__file__).parent:
        nodeid = f"{parent.nodeid}/{file_path.name}::twin" if parent.nodeid else \
            f"{file_path.name}::twin"
        return TwinModule.from_parent(parent, path=file_path, name="twin", nodeid=nodeid)
    return None


def over_the_twin(item):
    return isinstance(item.getparent(pytest.Module), TwinModule)


def pytest_collection_modifyitems(config, items):
    """Over the stand-ins, tests of the real dependencies are skipped. Over
    the twin, a test that shows a declared difference must fail, and one of
    the module alone is left out."""
    import twin
    skip_real = pytest.mark.skip(reason="needs the real LangChain, SQLAlchemy and PyMySQL")
    for item in items:
        if STANDIN and item.get_closest_marker("real_dependencies"):
            item.add_marker(skip_real)
        if not over_the_twin(item):
            continue
        for marker in item.iter_markers("differs"):
            unknown = set(marker.args) - set(twin.DIFFERENCES)
            assert not unknown, f"{item.nodeid}: no such difference {unknown}"
            item.add_marker(pytest.mark.xfail(
                strict=True, reason="; ".join(twin.DIFFERENCES[key] for key in marker.args)))
        if item.get_closest_marker("module_alone"):
            item.add_marker(pytest.mark.skip(reason="of the module alone"))


@pytest.fixture(autouse=True)
def implementation(request):
    """The implementation the test runs over: the module, or its twin, which
    the programs a test runs in a new process then take as orvantide too."""
    children.CHILDREN_TAKE_THE_TWIN = over_the_twin(request.node)
    yield getattr(request.module, "orvantide", None)
    children.CHILDREN_TAKE_THE_TWIN = False


@pytest.fixture
def create_sql_agent(monkeypatch, implementation):
    """The create_sql_agent the methods call, replaced by a recording double."""
    if implementation is None:
        import orvantide as implementation
    double = CreateSqlAgentDouble()
    monkeypatch.setattr(implementation, "create_sql_agent", double)
    return double


@pytest.fixture
def doubles(monkeypatch, implementation):
    """SQLDatabase and create_sql_agent replaced by doubles that keep no
    record (doubles.py)."""
    if implementation is None:
        import orvantide as implementation
    return Doubles(monkeypatch, implementation)


@pytest.fixture
def installed_module_path():
    import orvantide
    return Path(orvantide.__file__)
