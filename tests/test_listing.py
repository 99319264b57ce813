"""The listing, orvantide/base: what the module's users and their tools see
at the lines its traceback entries name, and the oracle of those lines and
of the methods' signatures."""
import ast
import inspect
import linecache
import site
import subprocess
import sys
import textwrap
import traceback
from pathlib import Path

import pytest

import orvantide
from children import run_python
from doubles import AgentDouble, CreateSqlAgentDouble, SQLDatabaseDouble, built, trip
from entries import listing_entries, module_entries
from listed import CONNECT, CONNECTOR_INIT, LINE, LISTING, RUN, RUNNER_INIT, SOURCE_FILE
from memory import discarding_stdout

D = orvantide.DatabaseConnector
A = orvantide.AgentRunner
TREE = ast.parse(LISTING)
INSTALLED_LISTING = Path(orvantide.__file__).parent / SOURCE_FILE

# The lines users' tracebacks name, which their notes and searches may
# hold: the listing must keep them.
PUBLISHED = {
    "DatabaseConnector": 16, "DatabaseConnector.__init__": 17, "DatabaseConnector.connect": 25,
    "DatabaseConnector.getdbinstance": 42, "AgentRunner": 55, "AgentRunner.__init__": 56,
    "AgentRunner.run": 83,
}
METHODS = [qualname for qualname in PUBLISHED if "." in qualname]


def definitions():
    """The listing's classes and methods, by qualified name."""
    found = {}
    for node in TREE.body:
        if isinstance(node, ast.ClassDef):
            found[node.name] = node
            for item in node.body:
                if isinstance(item, ast.FunctionDef):
                    found[f"{node.name}.{item.name}"] = item
    return found


def compiled_functions():
    """The code objects CPython compiles the listing's methods to."""
    functions = {}
    pending = [compile(LISTING, SOURCE_FILE, "exec")]
    while pending:
        code = pending.pop()
        functions[code.co_qualname] = code
        pending.extend(const for const in code.co_consts if inspect.iscode(const))
    return functions


def module_function(qualname):
    class_name, name = qualname.split(".")
    return vars(getattr(orvantide, class_name))[name]


def test_the_listing_keeps_the_published_lines():
    found = definitions()
    assert {name: found[name].lineno for name in PUBLISHED} == PUBLISHED
    assert [type(node) for node in TREE.body[:13]] == [ast.ImportFrom] * 8 + [ast.Import] + [
        ast.ImportFrom] * 3 + [ast.Import]
    assert [node.lineno for node in TREE.body[:13]] == list(LINE.imports)


@pytest.mark.parametrize("qualname", METHODS)
def test_each_signature_is_the_listings(qualname):
    function = module_function(qualname)
    listed = compiled_functions()[qualname]
    code = function.__code__
    assert (code.co_argcount, code.co_varnames, code.co_firstlineno, code.co_filename) == (
        listed.co_argcount, listed.co_varnames, listed.co_firstlineno, listed.co_filename)
    definition = definitions()[qualname]
    defaults = tuple(eval(compile(ast.Expression(node), SOURCE_FILE, "eval"), vars(orvantide))
                     for node in definition.args.defaults)
    assert (function.__defaults__ or ()) == defaults
    required = [p for p in inspect.signature(function).parameters.values()
                if p.default is inspect.Parameter.empty]
    assert len(required) == len(definition.args.args) - len(defaults)


def statement_at(line):
    """Every node of the listing that starts at `line`."""
    return [node for node in ast.walk(TREE) if getattr(node, "lineno", None) == line]


def uses_attribute(name, context):
    def check(nodes):
        return any(isinstance(node, ast.Attribute) and node.attr == name
                   and isinstance(node.value, ast.Name) and node.value.id == "self"
                   and isinstance(node.ctx, context) for node in nodes)
    check.__name__ = f"{context.__name__.lower()}s self.{name}"
    return check


def calls(text):
    def check(nodes):
        return any(isinstance(node, ast.Call) and ast.unparse(node.func) == text for node in nodes)
    check.__name__ = f"calls {text}"
    return check


def defines(nodes):
    return any(isinstance(node, ast.FunctionDef) for node in nodes)


def connector_call(method, action=None, attribute=None):
    def call(monkeypatch):
        monkeypatch.setattr(orvantide, "SQLDatabase", SQLDatabaseDouble(KeyboardInterrupt))
        credentials = ("u", "p", "h", "n")
        connector = (
            built(D, *credentials, fail=trip(action, attribute)) if action else D(*credentials)
        )
        getattr(connector, method)()
    return call


def runner_call(action=None, attribute=None, agent=KeyboardInterrupt):
    def call(monkeypatch):
        monkeypatch.setattr(orvantide, "create_sql_agent", CreateSqlAgentDouble(agent))
        monkeypatch.setattr(sys, "stdout", discarding_stdout())
        runner = built(A, "m", "t", fail=trip(action, attribute)) if action else A("m", "t")
        runner.run("q")
    return call


ORACLE = [
    *[(f"store-{name}", CONNECTOR_INIT,
       lambda monkeypatch, n=name: built(D, "u", "p", "h", "n", fail=trip("set", n)),
       uses_attribute(name, ast.Store))
      for name in ("db_user", "db_password", "db_host", "db_name", "db", "connection_status")],
    *[(f"{method}-check", f"orvantide.DatabaseConnector.{method}",
       connector_call(method, "get", "db_user"), uses_attribute("db_user", ast.Load))
      for method in ("connect", "getdbinstance")],
    *[(f"{method}-open", f"orvantide.DatabaseConnector.{method}", connector_call(method),
       calls("SQLDatabase.from_uri")) for method in ("connect", "getdbinstance")],
    *[(f"runner-store-{name}", RUNNER_INIT, runner_call("set", name),
       uses_attribute(name, ast.Store))
      for name in ("llm", "toolkit", "verbose", "agent_type", "agent_runner", "error")],
    *[(f"runner-pass-{name}", RUNNER_INIT, runner_call("get", name),
       uses_attribute(name, ast.Load)) for name in ("llm", "toolkit", "verbose", "agent_type")],
    ("runner-build", RUNNER_INIT, runner_call(), calls("create_sql_agent")),
    ("run-agent", RUN, runner_call(agent=AgentDouble(KeyboardInterrupt())),
     calls("self.agent_runner.run")),
    *[pytest.param(f"bind-{qualname}", f"orvantide.{qualname}",
                   lambda monkeypatch, q=qualname: module_function(q)(), defines,
                   marks=pytest.mark.differs("binding-entry")) for qualname in METHODS],
]


@pytest.mark.parametrize("name, call, holds", [
    pytest.param(*row.values[1:], marks=row.marks, id=row.values[0]) if hasattr(row, "values")
    else pytest.param(*row[1:], id=row[0]) for row in ORACLE])
def test_each_reported_line_holds_its_statement(monkeypatch, name, call, holds):
    with pytest.raises(BaseException) as caught:
        call(monkeypatch)
    entries = listing_entries(caught.value)
    assert entries and entries[-1][0] == name, entries
    _, line, frame = entries[-1]
    # The entry runs in the module's namespace, as the listing's code does.
    assert frame.f_globals is vars(orvantide)
    assert holds(statement_at(line)), (holds.__name__, line, LISTING.splitlines()[line - 1])


def listing_frames(exc):
    """The names of the frames of `exc`'s traceback that are in the listing,
    as the traceback shows them."""
    return [frame.f_code.co_name for frame, _ in traceback.walk_tb(exc.__traceback__)
            if frame.f_code.co_filename == SOURCE_FILE]


class FormatInterrupts:
    def __format__(self, spec):
        raise KeyboardInterrupt


@pytest.mark.differs("traceback-names")
def test_an_entry_is_named_for_the_method():
    connector = D("u", "p", "h", "n")
    del connector.db_user
    with pytest.raises(AttributeError) as caught:
        connector.connect()
    assert listing_frames(caught.value) == [CONNECT]


@pytest.mark.differs("one-entry")
def test_a_method_adds_one_entry_whatever_its_work_calls(monkeypatch):
    monkeypatch.setattr(orvantide, "SQLDatabase", SQLDatabaseDouble())
    with pytest.raises(KeyboardInterrupt) as caught:
        D(FormatInterrupts(), "p", "h", "n").connect()
    assert len(listing_frames(caught.value)) == 1
    assert module_entries(caught.value) == [(CONNECT, LINE.connect_open)]


def test_linecache_holds_the_listing():
    assert linecache.getlines(SOURCE_FILE) == LISTING.splitlines(keepends=True)


@pytest.mark.module_alone
def test_the_listing_is_installed_beside_the_module():
    assert INSTALLED_LISTING.read_text() == LISTING


FAILING_CONNECT = textwrap.dedent("""
    import orvantide
    connector = orvantide.DatabaseConnector("u", "p", "h", "n")
    del connector.connection_status
    orvantide.SQLDatabase = None
    """)
STORE_MESSAGE = 'self.connection_status["message"] = without_password(str(e), e)'


@pytest.mark.parametrize("before", ["", "linecache.checkcache()", "linecache.clearcache()"],
                         ids=["as-registered", "after-checkcache", "after-clearcache"])
def test_the_traceback_module_shows_the_statement(tmp_path, before):
    # pdb and IDLE check linecache's cache against the files before they
    # use it; a program may empty the cache.
    shown = run_python(FAILING_CONNECT + textwrap.dedent(f"""
        import linecache, traceback
        {before}
        try:
            connector.connect()
        except AttributeError:
            print(json.dumps(traceback.format_exc()))
        """), cwd=tmp_path, preloaded=True)
    assert f'File "{SOURCE_FILE}", line {LINE.connect_store_message}' in shown
    assert STORE_MESSAGE in shown


def test_inspect_shows_the_statement():
    connector = D("u", "p", "h", "n")
    del connector.connection_status
    with pytest.raises(AttributeError) as caught:
        connector.connect()
    innermost = inspect.getinnerframes(caught.value.__traceback__)[-1]
    assert (innermost.filename, innermost.lineno) == (SOURCE_FILE,
                                                      LINE.connect_store_message)
    assert innermost.code_context == [LISTING.splitlines(keepends=True)[innermost.lineno - 1]]


def installed_in_a_site_directory():
    return str(INSTALLED_LISTING.parent.parent) in site.getsitepackages()


@pytest.mark.skipif(not installed_in_a_site_directory(),
                    reason="the module is not installed where site reads its .pth file")
@pytest.mark.parametrize("another_base", [False, True], ids=["alone", "beside-a-file-named-base"])
def test_the_interpreters_own_printer_shows_the_statement(tmp_path, another_base):
    # Up to 3.12 the default excepthook is CPython's C printer, which reads
    # the file itself, looking for the name's last part along sys.path, the
    # script's folder first; from 3.13 on it goes through the traceback
    # module.
    program = tmp_path / "program.py"
    program.write_text(FAILING_CONNECT + "connector.connect()\n")
    decoy = "a line of another file named base"
    if another_base:
        (tmp_path / "base").write_text(f"{decoy}\n" * 100)
    result = subprocess.run([sys.executable, str(program)], cwd=tmp_path, capture_output=True,
                            text=True)
    assert result.returncode == 1
    assert f'File "{SOURCE_FILE}", line {LINE.connect_store_message}' in result.stderr
    printer_reads_files = sys.version_info < (3, 13)
    shows_the_other_file = another_base and printer_reads_files
    assert (STORE_MESSAGE in result.stderr) == (not shows_the_other_file)
    assert (decoy in result.stderr) == shows_the_other_file


@pytest.mark.parametrize("before", ["", "linecache.clearcache()"],
                         ids=["as-registered", "after-clearcache"])
def test_pdb_post_mortem_shows_the_statement(tmp_path, before):
    outcome = run_python(FAILING_CONNECT + textwrap.dedent(f"""
        import linecache
        from entries import pdb_post_mortem
        {before}
        try:
            connector.connect()
        except AttributeError as exc:
            shown = pdb_post_mortem(exc.__traceback__, "where\\nlist\\nlonglist\\nquit\\n")
            print(json.dumps(shown))
        """), cwd=tmp_path, preloaded=True)
    line = LINE.connect_store_message
    where = outcome.splitlines()
    entry = next(i for i, text in enumerate(where) if f"orvantide/base({line})" in text)
    # `where` names the file by its absolute path, which is not the
    # listing's: the frame's loader gives the line.
    assert STORE_MESSAGE in where[entry + 1]
    listed = [text for text in outcome.splitlines()[entry + 2:] if STORE_MESSAGE in text]
    # `list` marks the line with "->", and so does `longlist`.
    assert len([text for text in listed if f"{line}  ->" in text]) == 2, outcome
