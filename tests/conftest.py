from pathlib import Path

import pytest

from helpers import STANDIN, CreateSqlAgentDouble  # the stand-ins go in place first, where asked for


# orvantide is imported by the fixtures that use it, not here: under
# pytest-xdist this file is loaded by the controlling process too, which runs
# no test and would import LangChain only to drop it.

# Over the stand-ins there is no database server or model to talk to, and
# nothing real for the stubs to be checked against.
collect_ignore = ["integration", "test_typing.py"] if STANDIN else []


def pytest_collection_modifyitems(config, items):
    """Over the stand-ins, tests of the real dependencies are skipped."""
    if not STANDIN:
        return
    skip = pytest.mark.skip(reason="needs the real LangChain, SQLAlchemy and PyMySQL")
    for item in items:
        if item.get_closest_marker("real_dependencies"):
            item.add_marker(skip)


@pytest.fixture
def create_sql_agent(monkeypatch):
    """The module's create_sql_agent, replaced by a recording double."""
    import orvantide
    double = CreateSqlAgentDouble()
    monkeypatch.setattr(orvantide, "create_sql_agent", double)
    return double


@pytest.fixture
def installed_module_path():
    import orvantide
    return Path(orvantide.__file__)
