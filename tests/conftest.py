import warnings
from pathlib import Path

import langchain  # noqa: F401  (puts its warning filters in place first)
import pytest
from langchain_core._api.deprecation import LangChainDeprecationWarning

# Importing langchain puts its own "default" filter for its deprecation
# warnings in front of pytest's; the module's first import happens here,
# under a filter put in front of that one.
with warnings.catch_warnings():
    warnings.simplefilter("ignore", LangChainDeprecationWarning)
    import orvantide


@pytest.fixture
def installed_module_path():
    return Path(orvantide.__file__)
