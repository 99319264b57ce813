import sys
from pathlib import Path

import pytest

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
TWIN = "twin"


def pytest_collect_file(file_path, parent):
    """A shared file's second collector, named "twin"; the first is pytest's
    own (python_files)."""
    if file_path.name in SHARED and file_path.parent == Path(__file__).parent:
        nodeid = f"{parent.nodeid}/{file_path.name}::{TWIN}" if parent.nodeid else \
            f"{file_path.name}::{TWIN}"
        return pytest.Module.from_parent(parent, path=file_path, name=TWIN, nodeid=nodeid)
    return None


def over_the_twin(node):
    module = node if isinstance(node, pytest.Module) else node.getparent(pytest.Module)
    return module is not None and module.name == TWIN


def modules_of(path):
    """The entries of sys.modules that are the test file `path` imported."""
    return {name: module for name, module in sys.modules.items()
            if getattr(module, "__file__", None) == str(path)}


@pytest.hookimpl(wrapper=True)
def pytest_make_collect_report(collector):
    """A shared file's twin collector imports the file anew, through pytest's
    own import (and its assertion rewriting), with the twin as `orvantide`:
    for the import, sys.modules holds the twin and no module of the file.
    Both are put back after, so the file's own collector and every later
    `import orvantide` get what they would without the twin."""
    if not over_the_twin(collector):
        return (yield)
    import twin
    the_twin = twin.shared()  # which imports the module first
    module_itself = sys.modules["orvantide"]
    kept = modules_of(collector.path)
    for name in kept:
        del sys.modules[name]
    sys.modules["orvantide"] = the_twin
    try:
        return (yield)
    finally:
        sys.modules["orvantide"] = module_itself
        for name in modules_of(collector.path):
            del sys.modules[name]
        sys.modules.update(kept)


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
