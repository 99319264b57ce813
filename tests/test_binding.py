"""Argument binding: every wrong call gets its exact TypeError and one
traceback entry for the method, at the line of its definition; right calls
bind the values given."""
import traceback
import types

import pytest

import listed
import orvantide
from c_calls import ARGUMENTS_OFFSET, vectorcall
from doubles import AlwaysEqual, RaisingEq
from entries import innermost_code, module_entries
from listed import LINE, SOURCE_FILE
from memory import flat_memory

# Only the module's own code runs here, over doubles: no LangChain line changes it.
pytestmark = pytest.mark.same_on_every_line

D = orvantide.DatabaseConnector
A = orvantide.AgentRunner


@pytest.fixture
def connector():
    return D("u", "p", "h", "n")


@pytest.fixture
def runner():
    # __new__ alone: binding errors are raised before the body runs.
    return A.__new__(A)


CONNECTOR_INIT = (listed.CONNECTOR_INIT, LINE.connector_init)
CONNECT = (listed.CONNECT, LINE.connect)
GETDBINSTANCE = (listed.GETDBINSTANCE, LINE.getdbinstance)
RUNNER_INIT = (listed.RUNNER_INIT, LINE.runner_init)
RUN = (listed.RUN, LINE.run)

BINDING_ERRORS = [
    # id, call, exception, message, entry
    ("init-through-class-bare", lambda c, r: D.__init__(),
     TypeError, "__init__() takes at least 1 positional argument (0 given)", CONNECTOR_INIT),
    ("init-too-many", lambda c, r: D(1, 2, 3, 4, 5),
     TypeError, "__init__() takes at most 5 positional arguments (6 given)", CONNECTOR_INIT),
    ("init-far-too-many", lambda c, r: D(*range(9)),
     TypeError, "__init__() takes at most 5 positional arguments (10 given)", CONNECTOR_INIT),
    ("init-too-many-with-keyword", lambda c, r: D(1, 2, 3, 4, 5, db_user=1),
     TypeError, "__init__() takes at most 5 positional arguments (6 given)", CONNECTOR_INIT),
    ("init-unexpected", lambda c, r: D(bogus=1),
     TypeError, "__init__() got an unexpected keyword argument 'bogus'", CONNECTOR_INIT),
    ("init-first-offender-wins", lambda c, r: D(db_user=1, bogus=2, other=3),
     TypeError, "__init__() got an unexpected keyword argument 'bogus'", CONNECTOR_INIT),
    ("init-multiple", lambda c, r: D("u", db_user="v"),
     TypeError, "__init__() got multiple values for keyword argument 'db_user'", CONNECTOR_INIT),
    ("init-multiple-before-unexpected", lambda c, r: D("u", db_user="v", bogus=1),
     TypeError, "__init__() got multiple values for keyword argument 'db_user'", CONNECTOR_INIT),
    ("init-comparison-raises", lambda c, r: D(**{RaisingEq("db_user"): 1}),
     ValueError, "comparison failed", CONNECTOR_INIT),
    ("connect-extra-positional", lambda c, r: c.connect(c),
     TypeError, "connect() takes exactly 1 positional argument (2 given)", CONNECT),
    ("connect-through-class-bare", lambda c, r: D.connect(),
     TypeError, "connect() takes exactly 1 positional argument (0 given)", CONNECT),
    ("connect-self-by-keyword-twice", lambda c, r: c.connect(self=c),
     TypeError, "connect() got multiple values for keyword argument 'self'", CONNECT),
    ("connect-unexpected", lambda c, r: c.connect(bogus=1),
     TypeError, "connect() got an unexpected keyword argument 'bogus'", CONNECT),
    ("getdbinstance-unexpected", lambda c, r: c.getdbinstance(bogus=1),
     TypeError, "getdbinstance() got an unexpected keyword argument 'bogus'", GETDBINSTANCE),
    ("runner-model-only", lambda c, r: A(object()),
     TypeError, "__init__() takes at least 3 positional arguments (2 given)", RUNNER_INIT),
    ("runner-model-keyword-only", lambda c, r: A(llm=object()),
     TypeError, "__init__() takes at least 3 positional arguments (2 given)", RUNNER_INIT),
    ("runner-self-missing", lambda c, r: A.__init__(llm=1, toolkit=2),
     TypeError, "__init__() takes at least 3 positional arguments (0 given)", RUNNER_INIT),
    ("runner-too-many", lambda c, r: A(1, 2, 3, 4, 5),
     TypeError, "__init__() takes at most 5 positional arguments (6 given)", RUNNER_INIT),
    ("runner-unexpected", lambda c, r: A(1, 2, bogus=3),
     TypeError, "__init__() got an unexpected keyword argument 'bogus'", RUNNER_INIT),
    ("run-missing-before-unexpected", lambda c, r: r.run(bogus=1),
     TypeError, "run() takes exactly 2 positional arguments (1 given)", RUN),
    ("run-too-many", lambda c, r: r.run(1, 2),
     TypeError, "run() takes exactly 2 positional arguments (3 given)", RUN),
    ("run-query-twice", lambda c, r: r.run("q", query="q"),
     TypeError, "run() got multiple values for keyword argument 'query'", RUN),
    ("run-bound-method-object", lambda c, r: (lambda m: m())(r.run),
     TypeError, "run() takes exactly 2 positional arguments (1 given)", RUN),
]


@pytest.mark.parametrize(
    "call, kind, message, entry",
    [row[1:] for row in BINDING_ERRORS],
    ids=[row[0] for row in BINDING_ERRORS],
)
@pytest.mark.differs("binding-messages")
def test_binding_error(connector, runner, call, kind, message, entry):
    with pytest.raises(kind) as caught:
        call(connector, runner)
    assert str(caught.value) == message
    assert module_entries(caught.value) == [entry]


@pytest.mark.parametrize(
    "call",
    [
        lambda c: c.connect(**{1: 2}),
        # the type's own tuple-and-dict call form
        lambda c: type(D.connect).__call__(D.connect, c, **{1: 2}),
    ],
    ids=["vectorcall", "tp_call"],
)
def test_non_string_keyword_is_refused_before_the_method(connector, call):
    with pytest.raises(TypeError) as caught:
        call(connector)
    assert str(caught.value) == "keywords must be strings"
    assert module_entries(caught.value) == []


@pytest.mark.parametrize(
    "kwargs",
    [
        {"db_name": "n", "db_user": "u"},
        {"".join(["db_", "name"]): "n", "".join(["db_", "user"]): "u"},  # not interned
        {type("Sub", (str,), {})("db_name"): "n", "db_user": "u"},
    ],
    ids=["literal", "built-at-run-time", "str-subclass"],
)
def test_keywords_bind_in_any_order(kwargs):
    connector = D(**kwargs)
    assert (connector.db_user, connector.db_password, connector.db_host, connector.db_name) == (
        "u", None, None, "n",
    )


@pytest.mark.differs("binding-order")
def test_a_missing_argument_is_reported_before_an_unexpected_keyword(runner):
    with pytest.raises(TypeError) as caught:
        A.run(runner, bogus=1)
    assert "bogus" not in str(caught.value)


@pytest.mark.differs("binding-keywords")
def test_keyword_name_claiming_equality_takes_the_first_open_parameter():
    connector = D("u", **{AlwaysEqual("anything"): "p"})
    assert (connector.db_user, connector.db_password, connector.db_host) == ("u", "p", None)


@pytest.mark.differs("binding-keywords")
def test_name_claiming_equality_fills_required_parameters_only(runner, monkeypatch, capsys):
    # The one name is counted for both llm and toolkit, so no keyword is
    # left over for the optional parameters: they keep their defaults.
    monkeypatch.setattr(orvantide, "create_sql_agent", lambda **options: None)
    value = object()
    A.__init__(runner, **{AlwaysEqual("anything"): value})
    assert (runner.llm, runner.toolkit) == (value, value)
    assert (runner.verbose, runner.agent_type) == A.__init__.__defaults__
    capsys.readouterr()


def test_self_by_keyword_through_the_class(connector):
    D.__init__(self=connector, db_host="elsewhere")
    assert connector.db_host == "elsewhere"
    assert connector.db_user is None

    def outcome(call):
        try:
            return ("returned", call())
        except Exception as exc:
            return (type(exc), str(exc), module_entries(exc))

    assert outcome(lambda: D.connect(self=connector)) == outcome(lambda: connector.connect())


def test_tuple_and_dict_form_binds_like_vectorcall(connector):
    call = type(D.__init__).__call__
    call(D.__init__, connector, "a", db_name="d")
    assert (connector.db_user, connector.db_name) == ("a", "d")


# Calls that only C code can make: the vector form with keyword names the
# interpreter would never pass itself.
@pytest.mark.differs("binding-messages")
def test_non_string_keyword_name_from_c(connector):
    with pytest.raises(TypeError) as caught:
        vectorcall(D.connect, [connector], (1,), ["value"])
    assert str(caught.value) == "connect() keywords must be strings"
    assert module_entries(caught.value) == [CONNECT]


@pytest.mark.differs("binding-keywords")
def test_repeated_keyword_name_from_c_binds_the_last_value(connector):
    vectorcall(D.__init__, [connector], ("db_user", "db_user"), ["first", "second"])
    assert connector.db_user == "second"


def test_arguments_offset_flag_is_masked(connector):
    vectorcall(D.__init__, [connector, "u"], None, [], flags=ARGUMENTS_OFFSET)
    assert connector.db_user == "u"


@pytest.mark.module_alone
def test_failing_calls_do_not_leak(connector, runner):
    calls = [row[1] for row in BINDING_ERRORS]

    def fail_many(times):
        for _ in range(times):
            for call in calls:
                try:
                    call(connector, runner)
                except Exception:
                    pass

    fail_many(100)
    with flat_memory():
        fail_many(100_000 // len(calls))


@pytest.mark.module_alone
def test_entry_code_objects_are_made_once_per_name_and_line(connector):
    def code_of(call):
        with pytest.raises(TypeError) as caught:
            call()
        return innermost_code(caught.value)

    first = code_of(lambda: connector.connect(1))
    assert code_of(lambda: connector.connect(bogus=1)) is first
    assert code_of(lambda: connector.getdbinstance(1)) is not first
    assert (first.co_name, first.co_filename, first.co_firstlineno) == (
        listed.CONNECT, SOURCE_FILE, LINE.connect,
    )


@pytest.mark.differs("binding-entry")
def test_entries_stay_whole_after_a_traceback_is_cleared(connector):
    def failure():
        with pytest.raises(TypeError) as caught:
            connector.connect(1)
        return caught.value

    traceback.clear_frames(failure().__traceback__)
    later = failure()
    assert module_entries(later) == [CONNECT]
    assert f'File "{SOURCE_FILE}", line {LINE.connect}, in {listed.CONNECT}' in "".join(
        traceback.format_exception(later))


@pytest.mark.differs("binding-entry")
def test_each_entry_has_a_frame_of_its_own(connector):
    # What a debugger writes into one entry's frame stays with that entry.
    def entry_frame():
        with pytest.raises(TypeError) as caught:
            connector.connect(1)
        tb = caught.value.__traceback__
        while tb.tb_next is not None:
            tb = tb.tb_next
        return caught.value, tb.tb_frame

    _, first = entry_frame()
    first.f_locals["written"] = "by a debugger"
    first.f_trace = lambda *args: None
    later, second = entry_frame()
    assert second is not first
    assert second.f_code is first.f_code
    assert (second.f_lineno, second.f_trace) == (LINE.connect, None)
    assert "written" not in second.f_locals
    summary = traceback.TracebackException.from_exception(later, capture_locals=True)
    assert summary.stack[-1].locals in (None, {})

def test_required_parameters_bind_by_keywords_made_at_run_time(create_sql_agent):
    # Names built while the program runs are not the interned ones the
    # parameters are compared with first: the second, equal comparison binds
    # them.
    def made(name):
        built = "".join(list(name))
        assert built == name and built is not name
        return built

    model, toolkit = object(), object()
    runner = orvantide.AgentRunner(**{made("llm"): model, made("toolkit"): toolkit})
    assert (runner.llm, runner.toolkit) == (model, toolkit)
    runner.agent_runner = types.SimpleNamespace(run=lambda question: ("ran", question))
    assert runner.run(**{made("query"): "How many?"}) == ("ran", "How many?")
