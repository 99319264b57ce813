"""What the module is built with from its listing, orvantide/base, as the
tests read it: the listing, its facts (orvantide/listing_facts.py), the
lines its traceback entries name, and their traceback names."""
import importlib.util
import sys
import types
from pathlib import Path


ROOT = Path(__file__).parents[1]


def _listing_facts():
    """The facts the module is built with, from orvantide/listing_facts.py."""
    spec = importlib.util.spec_from_file_location(
        "listing_facts", ROOT / "orvantide" / "listing_facts.py")
    module = importlib.util.module_from_spec(spec)
    # No bytecode cached among the module's sources.
    dont_write_bytecode, sys.dont_write_bytecode = sys.dont_write_bytecode, True
    try:
        spec.loader.exec_module(module)
    finally:
        sys.dont_write_bytecode = dont_write_bytecode
    return module


LISTING_FACTS = _listing_facts()
# The listing's file name, as the traceback entries give it.
SOURCE_FILE = LISTING_FACTS.FILE_NAME

# The traceback names of the module's entries.
CONNECTOR_INIT = "orvantide.DatabaseConnector.__init__"
CONNECT = "orvantide.DatabaseConnector.connect"
GETDBINSTANCE = "orvantide.DatabaseConnector.getdbinstance"
RUNNER_INIT = "orvantide.AgentRunner.__init__"
RUN = "orvantide.AgentRunner.run"
MODULE_INIT = "init orvantide"
DEFAULTS = "orvantide.__defaults__"

# The module's listing, whose lines its traceback entries name.
LISTING = (ROOT / SOURCE_FILE).read_text()


# What the module is built with from the listing.
FACTS = LISTING_FACTS.facts(LISTING)


def _lines():
    return types.SimpleNamespace(
        **FACTS.lines,
        imports=FACTS.imports,
        import_lines=FACTS.import_lines,
        connector_stores=FACTS.stores["DatabaseConnector.__init__"],
        runner_stores=FACTS.stores["AgentRunner.__init__"],
        passes=FACTS.passes,
    )


# The lines tests expect the module to report, by what happens there, as
# the module is built with them.
LINE = _lines()
