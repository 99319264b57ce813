from pathlib import Path

import pytest

from helpers import STANDIN  # puts the stand-ins in place first, where they are asked for

import orvantide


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
def installed_module_path():
    return Path(orvantide.__file__)
