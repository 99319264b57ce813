"""The module's twin: its listing, orvantide/base, run as an ordinary Python
module, against the same LangChain names.

The listing is what the module does, written out in Python line for line,
so the module is held to it as a C accelerator is held to its pure-Python
twin: the suite's behaviour tests run over both (conftest.py), and every
difference the module has on purpose is declared once, in DIFFERENCES, with
its reason. The listing's three helpers, which stand for the module's C++
work, say in their docstrings what their Python bodies do.

The twin is a tool of the tests and the benchmark only; nothing installs it.
"""
import ast
import builtins
import functools
import importlib
import importlib.abc
import importlib.util
import sys

import re
import warnings
from pathlib import Path

from langchain_line import langchain_path
from listed import LISTING, SOURCE_FILE

ROOT = Path(__file__).parents[1]

# The listing's helpers, which stand for the module's C++ work.
HELPERS = ("database_uri", "without_password", "without_secrets")


class ListingLoader(importlib.abc.InspectLoader):
    """Loads the listing `text` as the module "orvantide": its source is the
    listing, and its import statements take the paths of the installed
    LangChain line, as the module's own do."""

    def __init__(self, text=LISTING):
        self.text = text

    def get_source(self, fullname):
        return self.text

    def is_package(self, fullname):
        return False

    def get_code(self, fullname):
        # The line is chosen as the module chooses it, when it runs: the 1.x
        # line wherever langchain_classic can be found.
        current_line = importlib.util.find_spec("langchain_classic") is not None
        tree = ast.parse(self.text, SOURCE_FILE)
        for node in tree.body:
            if isinstance(node, ast.ImportFrom):
                node.module = langchain_path(node.module, current_line)
        return compile(tree, SOURCE_FILE, "exec")

    def exec_module(self, module):
        # The module's own execution binds the builtins module itself, where
        # exec would bind its dictionary.
        module.__builtins__ = builtins
        code = self.get_code(module.__name__)
        # As the listing says, its import statements run with LangChain's
        # deprecation warnings ignored, unless the process's warnings were
        # chosen by hand; the filters added for that, and only they, go again.
        chosen = bool(sys.warnoptions) or sys.flags.dev_mode
        if not chosen:  # LangChain's top package first, as the module imports it
            try:
                importlib.import_module("langchain_classic" if importlib.util.find_spec(
                    "langchain_classic") else "langchain")
            except ImportError:
                pass  # line 1 fails as it would
        added = [] if chosen else langchains_deprecations()
        for entry in added:
            warnings.filters.insert(0, entry)
        try:
            exec(code, vars(module))
        finally:
            for entry in added:
                if entry in warnings.filters:
                    warnings.filters.remove(entry)


def langchains_deprecations():
    """The filters that ignore LangChain's deprecation warnings alone: its
    own categories, and the standard ones where its modules raise them."""
    in_langchain = re.compile("langchain")
    entries = [("ignore", None, category, in_langchain, 0)
               for category in (DeprecationWarning, PendingDeprecationWarning)]
    deprecation = sys.modules.get("langchain_core._api.deprecation")
    if deprecation is None:
        return entries
    return [("ignore", None, getattr(deprecation, name), None, 0)
            for name in ("LangChainDeprecationWarning", "LangChainPendingDeprecationWarning")
            if isinstance(getattr(deprecation, name, None), type)] + entries


def spec(text=LISTING):
    """The twin's import spec: named "orvantide", as the module's is, and
    the listing its file."""
    return importlib.util.spec_from_file_location("orvantide", ROOT / SOURCE_FILE,
                                                  loader=ListingLoader(text))


def load(text=LISTING):
    """A new twin: the listing `text` executed in a module of its own. Not
    put in sys.modules, where "orvantide" is the module's."""
    module = importlib.util.module_from_spec(spec(text))
    module.__spec__.loader.exec_module(module)
    return module


@functools.cache
def shared():
    """The twin the shared tests of this process run over, made after the
    module's own import, which is the process's first of LangChain, as in a
    program."""
    import orvantide  # noqa: F401
    return load()


class Finder:
    """Finds the twin for `import orvantide`."""

    def find_spec(self, name, path=None, target=None):
        return spec() if name == "orvantide" else None


def install():
    """From now on, `import orvantide` in this process imports the twin."""
    sys.meta_path.insert(0, Finder())


# What entry_name says of a class body's frame.
CLASS_BODY = object()


def entry_name(frame):
    """The name of the module's traceback entry that `frame`, one in the
    listing, stands for ("traceback-names", "one-entry"): the module's own
    entries carry it already. Of the twin's frames, a method's is
    "orvantide." and its qualified name, the listing's top level's "init
    orvantide", and a helper's none, since the module adds no entry for its
    C++; a class body's frame is CLASS_BODY, whose line the import's entry
    gives in the module."""
    code = frame.f_code
    if not isinstance(frame.f_globals.get("__loader__"), ListingLoader):
        return code.co_name
    if code.co_name == "<module>":
        return "init orvantide"
    if code.co_name in HELPERS:
        return None
    if code.co_qualname in ("DatabaseConnector", "AgentRunner"):
        return CLASS_BODY
    return f"orvantide.{code.co_qualname}"


# Each difference the module has from its twin on purpose, with its reason.
# A test that shows one carries @pytest.mark.differs(KEY); the suite runs it
# over both, and over the twin it must fail (conftest.py), so a difference
# that disappears fails too.
DIFFERENCES = {
    "function-type":
        "The five methods are functions of the module's own type, which binds"
        " like a def, keeps the defaults the class was made with and adds the"
        " traceback entries, and whose code objects carry no code, since the"
        " C++ is the body; the twin's are Python functions.",
    "binding-messages":
        "A wrong call's TypeError has the module's own texts (\"connect() takes"
        " exactly 1 positional argument (2 given)\"); the twin's are CPython's.",
    "binding-order":
        "A missing required argument is reported before an unexpected or"
        " duplicate keyword, with the count of the parameters bound before it;"
        " CPython reports the keyword first.",
    "binding-keywords":
        "A keyword name is matched against the parameters that no positional"
        " argument took, each parameter taking the first name equal to it by"
        " the name's own ==, and a name repeated by a caller in C binds its"
        " last value; CPython matches each name against every parameter.",
    "binding-entry":
        "A binding error carries an entry at the def's line; CPython raises it"
        " before the twin's frame exists.",
    "traceback-names":
        "Each entry is named for what it stands for, \"orvantide.\" and the"
        " qualified name (\"init orvantide\" for the import); the twin's frames"
        " carry the code's own names (\"connect\", \"<module>\").",
    "one-entry":
        "An exception leaving a method has one entry for it, at the method's"
        " line, and a failed import one, at the statement's line, in a class"
        " body too; the twin also shows the frames of the helpers it called"
        " (database_uri, without_password, without_secrets) and of the class"
        " bodies.",
    "class-statement":
        "The classes are made by calling type with the namespace the module"
        " fills; the twin's class statements also store __firstlineno__ and"
        " __static_attributes__, from 3.13 on.",
    "helpers-unbound":
        "The helpers are the module's C++ and bound nowhere; the twin's"
        " listing binds them in its namespace.",
    "import-messages":
        "A name a module lacks fails with \"cannot import name X\", and a"
        " LangChain that is not installed gets a note that says what to"
        " install; the twin's import statements give CPython's texts and no"
        " note.",
    "star-import":
        "The star import reads every value before it binds any, so a name"
        " that the package lists but lacks binds none; CPython's binds the"
        " names before it.",
    "import-function":
        "The import statements call the interpreter's import function"
        " itself; the twin's, as Python code's, call builtins.__import__.",
    "one-initialisation":
        "The module is initialised once per process: a reload or a second"
        " import gives back the very classes; the twin, as any Python module,"
        " runs its listing again and makes new ones.",
    "cached-print":
        "The lines are printed through the print that the builtins held at"
        " import, and an import without one fails; the twin's print is looked"
        " up at each call.",
    "quiet-deprecations":
        "While the agent runs, LangChain's deprecation warnings about the"
        " agent's own methods are ignored, since the program did not call"
        " them; the twin's run shows them.",
    "version-check":
        "A build made for one CPython warns when another loads it; the twin,"
        " Python source, is the same on every CPython.",
    "masking":
        "Every secret the line shows and the connector's password are masked"
        " wherever they stand; the twin hides only a URI's password.",
    "engines-across-fork":
        "The connector disposes the pool of the engine it opened before and"
        " keeps each engine's pool out of a forked child; the twin does"
        " nothing to the engines.",
}
