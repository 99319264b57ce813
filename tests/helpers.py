"""Helpers shared by the tests: traceback entries, fresh interpreters, the
README's code blocks, the doubles several modules use and calls from C."""
import contextlib
import ctypes
import functools
import gc
import importlib
import importlib.util
import json
import os
import re
import subprocess
import sys
import textwrap
import traceback
import types
from pathlib import Path

FAKES = Path(__file__).parent / "fakes"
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

# With ORVANTIDE_STANDIN set, the suite runs over the stand-in LangChain, and
# bare sqlalchemy and pymysql modules where the real ones are missing: for the
# interpreters and platforms the real LangChain does not run on.
STANDIN = bool(os.environ.get("ORVANTIDE_STANDIN"))
STANDIN_PRELUDE = f"""
import importlib.util, sys, types
sys.path.insert(0, {str(FAKES)!r})
for _name in ("sqlalchemy", "pymysql"):
    if _name not in sys.modules and importlib.util.find_spec(_name) is None:
        sys.modules[_name] = types.ModuleType(_name)
if not hasattr(sys.modules.get("sqlalchemy"), "create_engine"):
    import sqlalchemy
    sqlalchemy.create_engine = object()
"""


def install_standins():
    """Puts the stand-ins in place in this interpreter."""
    exec(STANDIN_PRELUDE, {})


if STANDIN:
    install_standins()

# The LangChain line the suite runs over, judged as a user would: the 1.x
# line is the one with langchain_classic, where LangChain's old langchain.*
# paths live on.
LANGCHAIN_1 = importlib.util.find_spec("langchain_classic") is not None
# On the 1.x line the old langchain.chat_models is gone; ChatOpenAI comes
# from langchain_openai.
CHAT_MODELS = "langchain_openai" if LANGCHAIN_1 else "langchain.chat_models"


def langchain_path(path, current_line=None):
    """Where the old LangChain path `path` ("langchain.agents") is found on
    the installed line, or on the 1.x line if `current_line` says so."""
    if current_line is None:
        current_line = LANGCHAIN_1
    if not current_line or not (path == "langchain" or path.startswith("langchain.")):
        return path
    return "langchain_openai" if path == "langchain.chat_models" else path.replace(
        "langchain", "langchain_classic", 1)


def langchain_module(path):
    """The module the old LangChain path `path` names on the installed line."""
    return importlib.import_module(langchain_path(path))


def listing_entries(exc):
    """The traceback entries of `exc` in the listing, outermost first: (name,
    line, frame), the name as the module gives it. The twin's frames are
    named the same way, and those of its helpers, which stand for the
    module's C++, are left out (see twin.entry_name)."""
    import twin
    entries = []
    for frame, line in traceback.walk_tb(exc.__traceback__):
        if frame.f_code.co_filename == SOURCE_FILE:
            name = twin.entry_name(frame)
            if name == twin.CLASS_BODY and entries:
                entries[-1] = (entries[-1][0], line, entries[-1][2])
            elif name is not None:
                entries.append((name, line, frame))
    return entries


def module_entries(exc):
    """The traceback entries the module added to `exc`, outermost first, as
    (name, line)."""
    return [(name, line) for name, line, _ in listing_entries(exc)]


def innermost_code(exc):
    """The code object of the last traceback entry of `exc`."""
    tb = exc.__traceback__
    while tb.tb_next is not None:
        tb = tb.tb_next
    return tb.tb_frame.f_code


# Whether the programs run_python runs take the twin as orvantide (set for
# each test by conftest.py).
CHILDREN_TAKE_THE_TWIN = False


def prelude():
    """What a program run by run_python starts with: the snippet can use
    these helpers too, and takes the twin as orvantide where the test runs
    over the twin."""
    code = f"import sys, json\nsys.path.insert(0, {str(Path(__file__).parent)!r})\n"
    if CHILDREN_TAKE_THE_TWIN:
        code += "import twin\ntwin.install()\n"
    return code


def run_python(code, *, python=sys.executable, fault=None, fakes=False, extra_args=(), cwd=None,
               preloaded=False):
    """Runs `code` in a fresh interpreter and returns the last line it
    printed, read as JSON.

    With `fakes`, the stand-in LangChain comes first on sys.path and `fault`
    chooses what it lacks. With `preloaded`, the process is instead a child
    forked from one that has imported LangChain already (preloaded.py), as
    most programs have before they import orvantide.
    """
    if preloaded and not STANDIN:  # the stand-ins cost nothing to import
        import preloaded as forking
        status, stdout, stderr = forking.run(prelude() + textwrap.dedent(code), cwd)
        assert status == 0, stderr
        return json.loads(stdout.strip().splitlines()[-1])
    env = environment_without("FAKE_LANGCHAIN_FAULT")
    if fault is not None:
        env["FAKE_LANGCHAIN_FAULT"] = fault
    start = prelude()
    if STANDIN:
        start += STANDIN_PRELUDE
    elif fakes:
        start += f"sys.path.insert(0, {str(FAKES)!r})\n"
    # No time limit: a fresh interpreter importing LangChain under the
    # sanitizers, on two cores shared with the rest of CI, took over 120 s.
    result = subprocess.run(
        [python, *extra_args, "-c", start + textwrap.dedent(code)],
        env=env,
        cwd=cwd,
        capture_output=True,
        text=True,
    )
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout.strip().splitlines()[-1])


def discarding_stdout():
    """A stdout that keeps nothing. Its write is the C function len, so
    writing to it runs no Python code and allocates nothing."""
    return types.SimpleNamespace(write=len, flush=int)


def readme_blocks():
    """The README's fenced code blocks, by the name their first line gives
    them ("# ask.py: ..." or "-- reader.sql: ...")."""
    blocks = {}
    text = (ROOT / "README.md").read_text()
    for body in re.findall(r"^```\w*\n(.*?)^```$", text, re.M | re.S):
        name = re.match(r"(?:#|--) ([\w.-]+):", body)
        blocks[name[1] if name else body.splitlines()[0]] = body
    return blocks


def environment_without(*names):
    """This process's environment, less the variables named."""
    return {key: value for key, value in os.environ.items() if key not in names}


def outside_make(*also_without):
    """This process's environment, less what a make this suite runs under
    would pass on (its flags and variables), a Q of the caller's, and the
    variables named."""
    return environment_without("MAKEFLAGS", "MFLAGS", "MAKELEVEL", "Q", *also_without)


def makefile_value(name, *arguments):
    """The value the Makefile gives `name`, as make itself expands it with
    the command line's `arguments` (NAME=value), split into words."""
    return subprocess.run(
        ["make", "--no-print-directory", "-s", "-f", "Makefile", "-f", "-", "value", *arguments],
        input=f"value:\n\t@echo $({name})\n", cwd=ROOT, env=outside_make(), capture_output=True,
        text=True, check=True).stdout.split()


def recorder(path):
    """An executable at `path` that stands in for a program make runs (the
    venv's python, a sub-make, a chroot): each run adds a line to
    `path`.log, the JSON of its arguments and the ORVANTIDE_RELIABILITY_CALLS
    of its environment, and succeeds. Read the runs with `recorded`."""
    path.write_text(f"#!{sys.executable}\nimport json, os, sys\n"
                    f"with open({str(path)!r} + '.log', 'a') as log:\n"
                    "    log.write(json.dumps({'arguments': sys.argv[1:], 'calls': "
                    "os.environ.get('ORVANTIDE_RELIABILITY_CALLS')}) + '\\n')\n")
    path.chmod(0o755)
    return path


def recorded(path):
    """The runs of the recorder at `path`, in order."""
    log = path.with_name(path.name + ".log")
    return [json.loads(line) for line in log.read_text().splitlines()] if log.exists() else []


def run_make(*arguments, env=None):
    """Runs make with `arguments` in the tree, outside any make this suite
    runs under (env: that environment by default); its output, or an
    AssertionError with it when make fails."""
    result = subprocess.run(["make", "--no-print-directory", *arguments], cwd=ROOT,
                            env=outside_make() if env is None else env, capture_output=True,
                            text=True, timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr
    return result.stdout


# -- memory and references -----------------------------------------------------

@contextlib.contextmanager
def flat_memory(watched=(), blocks=200):
    """Checks that the block leaves the interpreter's memory and the watched
    objects' reference counts as it found them: at most `blocks` more
    allocated blocks, and every count exactly as before. Run the code once
    before, so that what it caches on first use is already made.

    Both are taken after a collection, since traceback entries and stored
    exceptions make cycles only the collector frees, and with the type
    attribute cache emptied: before 3.12 it keeps a reference to each name
    it was asked for, in a slot chosen by the name's address, so code that
    makes a new name string at each call (re.sub hands its template to
    `re._subx` by a name built each time) fills a varying number of slots."""
    measured = types.SimpleNamespace(blocks=None)  # the growth, once the block ends
    gc.collect()
    sys._clear_type_cache()
    counts = [sys.getrefcount(value) for value in watched]
    before = sys.getallocatedblocks()
    yield measured
    gc.collect()
    sys._clear_type_cache()
    measured.blocks = sys.getallocatedblocks() - before
    assert measured.blocks < blocks, f"{measured.blocks} blocks more"
    assert [sys.getrefcount(value) for value in watched] == counts


# -- doubles of LangChain's SQLDatabase, create_sql_agent and agents -------------

def same_user_class(connector_class):
    """A subclass of `connector_class` (the module's DatabaseConnector or its
    twin's) whose connectors for the same user compare equal."""

    class SameUser(connector_class):
        def __eq__(self, other):
            return isinstance(other, SameUser) and self.db_user == other.db_user

        def __hash__(self):
            return hash(self.db_user)

    return SameUser


class Tripwire:
    """Mixed in before DatabaseConnector or AgentRunner: the instance's reads
    and writes of its attributes can be made to fail. The state lives in the
    instance's __dict__, so that a bare instance can be armed before its
    __init__ runs (see `armed`)."""

    def __getattribute__(self, name):
        wire = object.__getattribute__(self, "__dict__").get("_tripwire")
        if wire is not None:
            wire.passed("get", name)
        return super().__getattribute__(name)

    def __setattr__(self, name, value):
        wire = object.__getattribute__(self, "__dict__").get("_tripwire")
        if wire is not None:
            wire.passed("set", name)
        super().__setattr__(name, value)


class Wire:
    """What a Tripwire instance does: `fail` maps (action, name, nth) to
    the exception (or exception class) that the nth "get" or "set" of
    attribute `name` raises. With `log`, every read and write is recorded
    as (action, name)."""

    def __init__(self, fail=None, log=False):
        self.fail = fail or {}
        self.seen = {}
        self.log = [] if log else None

    def passed(self, action, name):
        self.seen[action, name] = count = self.seen.get((action, name), 0) + 1
        if self.log is not None:
            self.log.append((action, name))
        error = self.fail.get((action, name, count))
        if error is not None:
            raise error() if isinstance(error, type) else error


@functools.cache
def tripwired(cls):
    """`cls` with Tripwire mixed in before it (`cls` itself if it has it)."""
    return cls if issubclass(cls, Tripwire) else type(cls.__name__, (Tripwire, cls), {})


def armed(cls, fail=None, log=False):
    """A bare instance of `cls` with Tripwire mixed in (its __init__ not yet
    run), its wire armed."""
    instance = tripwired(cls).__new__(tripwired(cls))
    instance.__dict__["_tripwire"] = Wire(fail, log)
    return instance


def trip(action, name, nth=1, error=KeyboardInterrupt):
    """A fault for `armed` and `built`: the `nth` "get" or "set" of the
    attribute `name` raises `error`."""
    return {(action, name, nth): error}


def built(cls, *args, fail=None, log=False, **kwargs):
    """An instance of `cls` with Tripwire mixed in, armed, then built from
    the arguments by `cls.__init__`."""
    instance = armed(cls, fail, log)
    cls.__init__(instance, *args, **kwargs)
    return instance


def wire_of(instance):
    return object.__getattribute__(instance, "__dict__")["_tripwire"]


# A double's answer when none is planned: a new object for each call.
NEW = object()


def planned(outcome):
    """`outcome`, returned, or raised when it is an exception: a class as a
    new instance each time (a shared instance would grow a traceback with
    every raise), an instance as itself."""
    if isinstance(outcome, type) and issubclass(outcome, BaseException):
        raise outcome()
    if isinstance(outcome, BaseException):
        raise outcome
    return outcome


class AgentDouble:
    """What create_sql_agent hands back: run() answers with `answer` (see
    planned). With `record`, each call's arguments are kept in `questions`."""

    def __init__(self, answer="an answer", record=True):
        self.answer = answer
        self.record = record
        self.questions = []

    def run(self, *args, **kwargs):
        if self.record:
            self.questions.append((args, kwargs))
        return planned(self.answer)

    def __str__(self):
        return "<agent>"


class SQLDatabaseDouble:
    """Stands in for SQLDatabase: from_uri answers with the next of
    `outcomes` while any are left, then with `outcome` (see planned). With
    `record`, each call's arguments are kept in `calls`."""

    def __init__(self, outcome=NEW, record=True):
        self.outcome = outcome
        self.outcomes = []
        self.record = record
        self.calls = []

    def from_uri(self, *args, **kwargs):
        if self.record:
            self.calls.append((args, kwargs))
        outcome = self.outcomes.pop(0) if self.outcomes else self.outcome
        return object() if outcome is NEW else planned(outcome)

    @property
    def uris(self):
        return [args[0] for args, _ in self.calls]


class Unprintable:
    """An object whose text cannot be taken: str() raises `error`, a class
    as a new instance each time, an instance as itself."""

    def __init__(self, error=LookupError):
        super().__init__()
        self.error = error

    def __str__(self):
        raise self.error


class UnprintableError(Unprintable, Exception):
    """An exception whose text cannot be taken, as Unprintable."""


class Shown:
    """An object whose string form is `text`: what a printed agent shows."""

    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text


class Field:
    """A pydantic-style model: its fields live in the instance __dict__ and
    its class says it has fields."""

    __pydantic_fields__ = {}

    def __init__(self, **fields):
        self.__dict__.update(fields)


class SecretModel(Field):
    """A model that declares its API key secret, as LangChain's models do."""

    lc_secrets = {"openai_api_key": "OPENAI_API_KEY"}


class CreateSqlAgentDouble:
    """Stands in for create_sql_agent: answers with the planned outcome (see
    planned), by default a new AgentDouble for each call. With `record`,
    each call is kept in `calls` as (args, keyword items in order)."""

    def __init__(self, outcome=NEW, record=True):
        self.outcome = outcome
        self.record = record
        self.calls = []

    def plan(self, outcome):
        self.outcome = outcome

    def __call__(self, *args, **kwargs):
        if self.record:
            self.calls.append((args, list(kwargs.items())))
        return AgentDouble() if self.outcome is NEW else planned(self.outcome)


class Doubles:
    """The SQLDatabase and create_sql_agent of `implementation` (the module
    or its twin), replaced for the test through `monkeypatch` by doubles that
    keep no record of their calls, so that memory stays flat over any number
    of them: `sql_database`, `create_sql_agent` and the `agent` it hands out.
    `use` puts others in their place."""

    def __init__(self, monkeypatch, implementation):
        self.monkeypatch = monkeypatch
        self.implementation = implementation
        self.sql_database = SQLDatabaseDouble(record=False)
        self.agent = AgentDouble(record=False)
        self.create_sql_agent = CreateSqlAgentDouble(self.agent, record=False)
        self.use(self.sql_database, self.create_sql_agent)

    def use(self, sql_database, create_sql_agent):
        self.monkeypatch.setattr(self.implementation, "SQLDatabase", sql_database)
        self.monkeypatch.setattr(self.implementation, "create_sql_agent", create_sql_agent)


# -- keyword names ---------------------------------------------------------------

class RaisingEq(str):
    """A keyword name whose comparison fails."""

    def __eq__(self, other):
        raise ValueError("comparison failed")

    __hash__ = str.__hash__


class AlwaysEqual(str):
    """A keyword name that claims to equal every parameter."""

    def __eq__(self, other):
        return True

    __hash__ = str.__hash__


# -- calls from C -----------------------------------------------------------------

# PyObject_Vectorcall itself, for the calls Python syntax cannot make.
raw_vectorcall = ctypes.pythonapi.PyObject_Vectorcall
raw_vectorcall.restype = ctypes.py_object
# The names go as a plain pointer: no names is NULL, which a py_object
# argument would turn into None.
raw_vectorcall.argtypes = [ctypes.py_object, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p]
ARGUMENTS_OFFSET = 1 << (8 * ctypes.sizeof(ctypes.c_size_t) - 1)


def vectorcall(function, positional, kwnames, kwvalues, flags=0):
    values = (ctypes.py_object * (len(positional) + len(kwvalues)))(*positional, *kwvalues)
    names = None if kwnames is None else id(kwnames)  # kept alive by the caller
    return raw_vectorcall(function, ctypes.addressof(values), len(positional) | flags, names)
