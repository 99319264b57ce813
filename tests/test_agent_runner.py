"""AgentRunner over a recording create_sql_agent double: the call it makes,
the three outcomes and the lines they print, the lines of the traceback
entries, the handler's own failures; and run, which passes questions through."""
import builtins
import sys
import threading
import types
import warnings

import pytest

import orvantide
from children import run_python
from doubles import (AgentDouble, CreateSqlAgentDouble, Field, SecretModel, Shown, Unprintable,
                     built, trip, wire_of)
from entries import module_entries
from langchain_line import LANGCHAIN_1
from listed import LINE, RUN
from memory import discarding_stdout, flat_memory
from listed import RUNNER_INIT as INIT

A = orvantide.AgentRunner
DEFAULT_AGENT_TYPE = orvantide.AgentType.ZERO_SHOT_REACT_DESCRIPTION
KEYWORDS = ("llm", "toolkit", "verbose", "agent_type")


def attribute_log(runner, action):
    """The runner's own attributes, as it read or wrote them."""
    return [name for done, name in wire_of(runner).log
            if done == action and name in (*KEYWORDS, "agent_runner", "error")]


def test_defaults_go_to_create_sql_agent_as_keywords_in_order(create_sql_agent, capsys):
    model, toolkit = object(), object()
    runner = A(model, toolkit)
    [(args, keywords)] = create_sql_agent.calls
    assert args == ()
    assert [name for name, _ in keywords] == list(KEYWORDS)
    values = [value for _, value in keywords]
    assert values[0] is model and values[1] is toolkit
    assert values[2] is True and values[3] is DEFAULT_AGENT_TYPE
    assert (runner.llm, runner.toolkit, runner.verbose, runner.agent_type) == tuple(values)
    assert isinstance(runner.agent_runner, AgentDouble) and runner.error is None
    assert capsys.readouterr().out == "Agent runner instance: <agent>\n"


@pytest.mark.parametrize("construct", [
    lambda m, t, x: A(m, t, False, x),
    lambda m, t, x: A(agent_type=x, verbose=False, toolkit=t, llm=m),
    lambda m, t, x: A.__init__(A.__new__(A), m, t, False, x),
], ids=["positional", "keywords", "through-the-class"])
def test_given_options_are_stored_and_passed(create_sql_agent, construct):
    model, toolkit, agent_type = object(), object(), object()
    construct(model, toolkit, agent_type)
    [(_, keywords)] = create_sql_agent.calls
    assert keywords == [("llm", model), ("toolkit", toolkit), ("verbose", False),
                        ("agent_type", agent_type)]


def test_init_returns_none(create_sql_agent):
    assert A.__init__(A.__new__(A), 1, 2) is None


def test_attributes_are_set_in_order_and_read_back_for_the_call(create_sql_agent):
    class Wrapping(A):
        def __setattr__(self, name, value):
            # What the instance holds, not the parameter, reaches the call.
            if name in KEYWORDS:
                value = ("stored", value)
            super().__setattr__(name, value)

    runner = built(Wrapping, "m", "t", log=True)
    assert attribute_log(runner, "set") == [*KEYWORDS, "agent_runner", "error", "agent_runner"]
    assert attribute_log(runner, "get") == [*KEYWORDS, "agent_runner", "agent_runner"]
    [(_, keywords)] = create_sql_agent.calls
    assert keywords == [(name, ("stored", value)) for name, value in
                        zip(KEYWORDS, ("m", "t", True, DEFAULT_AGENT_TYPE), strict=False)]


@pytest.mark.parametrize("outcome, printed", [
    (None, "Error occurred during initialization.\n"),
    ([], "Agent runner instance: []\n"),  # false, but not None: built
    (0, "Agent runner instance: 0\n"),
])
def test_what_create_sql_agent_returned_is_kept(create_sql_agent, capsys, outcome, printed):
    create_sql_agent.plan(outcome)
    runner = A("m", "t")
    assert runner.agent_runner is outcome and runner.error is None
    assert capsys.readouterr().out == printed


@pytest.mark.parametrize("text, printed", [
    ("no model", "Error occurred: no model\n"),
    ("", "Error occurred: \n"),
])
def test_exception_from_create_sql_agent_is_kept_and_printed(create_sql_agent, capsys, text,
                                                             printed):
    error = ValueError(text)
    create_sql_agent.plan(error)
    runner = A("m", "t")
    assert runner.error is error and runner.agent_runner is None
    assert module_entries(error) == [(INIT, LINE.build_agent)]
    assert capsys.readouterr().out == printed


def test_create_sql_agent_deleted(monkeypatch, capsys):
    monkeypatch.delattr(orvantide, "create_sql_agent")
    runner = A("m", "t")
    assert type(runner.error) is NameError
    assert str(runner.error) == "name 'create_sql_agent' is not defined"
    assert module_entries(runner.error) == [(INIT, LINE.build_agent)]
    assert capsys.readouterr().out == "Error occurred: name 'create_sql_agent' is not defined\n"


def test_create_sql_agent_from_the_builtins(monkeypatch):
    double = CreateSqlAgentDouble()
    monkeypatch.delattr(orvantide, "create_sql_agent")
    monkeypatch.setattr(builtins, "create_sql_agent", double, raising=False)
    assert isinstance(A("m", "t").agent_runner, AgentDouble)
    assert len(double.calls) == 1


def test_create_sql_agent_is_resolved_at_every_construction(monkeypatch):
    first, second = CreateSqlAgentDouble(), CreateSqlAgentDouble()
    monkeypatch.setattr(orvantide, "create_sql_agent", first)
    A("m", "t")
    monkeypatch.setattr(orvantide, "create_sql_agent", second)
    A("m", "t")
    assert (len(first.calls), len(second.calls)) == (1, 1)


class BrokenStdout:
    """Standard output whose first write fails; later ones go to `then`."""

    def __init__(self, error, then=None):
        self.error = error
        self.then = then

    def write(self, text):
        if self.error is None:
            return self.then.write(text)
        error, self.error = self.error, None
        raise error

    def flush(self):
        pass


def none_then_broken_stdout(error, create_sql_agent, monkeypatch):
    create_sql_agent.plan(None)
    monkeypatch.setattr(sys, "stdout", BrokenStdout(error, sys.stdout))


# Where a step of the protected region fails: (id, line, how to break it).
# `arm(error, create_sql_agent, monkeypatch)` returns the `fail` map of a
# logged runner (doubles.built), if it needs one; the agent is built unless the step says
# otherwise.
REGION_FAILURES = [
    ("create-raises", LINE.build_agent, lambda e, c, m: c.plan(e)),
    ("storing-the-agent", LINE.build_agent, lambda e, c, m: {("set", "agent_runner", 2): e}),
    ("reading-llm", LINE.passes["llm"], lambda e, c, m: {("get", "llm", 1): e}),
    ("reading-toolkit", LINE.passes["toolkit"], lambda e, c, m: {("get", "toolkit", 1): e}),
    ("reading-verbose", LINE.passes["verbose"], lambda e, c, m: {("get", "verbose", 1): e}),
    (
        "reading-agent-type",
        LINE.passes["agent_type"],
        lambda e, c, m: {("get", "agent_type", 1): e},
    ),
    ("reading-for-the-test", LINE.test_agent, lambda e, c, m: {("get", "agent_runner", 1): e}),
    ("reading-for-the-line", LINE.announce_agent, lambda e, c, m: {("get", "agent_runner", 2): e}),
    ("agent-as-text", LINE.announce_agent, lambda e, c, m: c.plan(Unprintable(e))),
    ("printing-the-none-line", LINE.announce_failure, none_then_broken_stdout),
]


@pytest.mark.parametrize("line, arm", [row[1:] for row in REGION_FAILURES],
                         ids=[row[0] for row in REGION_FAILURES])
@pytest.mark.parametrize("kind", [KeyboardInterrupt, SystemExit, GeneratorExit])
def test_interrupts_in_the_protected_region_escape(create_sql_agent, monkeypatch, capsys, line,
                                                   arm, kind):
    error = kind("stop")
    fail = arm(error, create_sql_agent, monkeypatch)
    with pytest.raises(kind) as caught:
        built(A, "m", "t", fail=fail, log=True)
    monkeypatch.undo()
    assert caught.value is error
    assert module_entries(error) == [(INIT, line)]
    assert "Error occurred" not in capsys.readouterr().out


@pytest.mark.parametrize("line, arm", [row[1:] for row in REGION_FAILURES],
                         ids=[row[0] for row in REGION_FAILURES])
def test_exceptions_in_the_protected_region_are_kept(create_sql_agent, monkeypatch, capsys, line,
                                                     arm):
    error = LookupError("step failed")
    fail = arm(error, create_sql_agent, monkeypatch)
    runner = built(A, "m", "t", fail=fail, log=True)
    assert runner.error is error
    assert module_entries(error) == [(INIT, line)]
    out = capsys.readouterr().out
    assert out.endswith("Error occurred: step failed\n")
    # Only a failure after the agent was stored leaves it in place.
    assert (runner.agent_runner is not None) == (line in (LINE.test_agent, LINE.announce_agent))


def test_failing_agent_text_keeps_the_agent(create_sql_agent, capsys):
    agent = Unprintable(ValueError("no text"))
    create_sql_agent.plan(agent)
    runner = A("m", "t")
    assert runner.agent_runner is agent
    assert type(runner.error) is ValueError
    # The text is made before anything is written.
    assert capsys.readouterr().out == "Error occurred: no text\n"


@pytest.mark.parametrize(
    "name, line", list(zip((*KEYWORDS, "agent_runner", "error"), range(58, 64), strict=False))
)
@pytest.mark.parametrize("kind", [ValueError, KeyboardInterrupt])
def test_assignment_failures_escape(create_sql_agent, capsys, name, line, kind):
    error = kind("cannot set")
    with pytest.raises(kind) as caught:
        built(A, "m", "t", fail=trip("set", name, error=error), log=True)
    assert caught.value is error
    assert module_entries(error) == [(INIT, line)]
    assert create_sql_agent.calls == []
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("kind", [AttributeError, KeyboardInterrupt])
def test_storing_the_error_fails(create_sql_agent, kind):
    refused = ValueError("no agent")
    create_sql_agent.plan(refused)
    error = kind("error cannot be set")
    with pytest.raises(kind) as caught:
        built(A, "m", "t", fail=trip("set", "error", 2, error), log=True)
    assert caught.value is error
    assert module_entries(error) == [(INIT, LINE.store_caught_error)]
    assert error.__context__ is refused
    assert module_entries(refused) == [(INIT, LINE.build_agent)]


def test_print_failing_in_the_handler(create_sql_agent, monkeypatch):
    built = ValueError("no agent")
    create_sql_agent.plan(built)
    closed = OSError("stdout is closed")
    monkeypatch.setattr(sys, "stdout", BrokenStdout(closed))
    runner = A.__new__(A)
    with pytest.raises(OSError) as caught:
        A.__init__(runner, "m", "t")
    monkeypatch.undo()
    assert caught.value is closed
    assert module_entries(closed) == [(INIT, LINE.print_caught_error)]
    assert closed.__context__ is built
    assert runner.error is built


@pytest.mark.differs("cached-print")
def test_rebinding_print_changes_nothing(create_sql_agent, monkeypatch, capsys):
    printed = []
    monkeypatch.setattr(builtins, "print", lambda *args: printed.append(args))
    monkeypatch.setattr(orvantide, "print", lambda *args: printed.append(args), raising=False)
    create_sql_agent.plan(None)
    A("m", "t")
    create_sql_agent.plan(ValueError("x"))
    A("m", "t")
    runner_holding(None)[0].run("q")
    monkeypatch.undo()
    assert printed == []
    assert capsys.readouterr().out == (
        "Error occurred during initialization.\nError occurred: x\n"
        "Agent runner is not initialized.\n"
    )


KEY = "sk-test-0123456789"


class Model:
    """A model that declares its API key secret, as LangChain's models do."""

    def __init__(self, **attributes):
        self.__dict__.update(attributes)

    @property
    def lc_secrets(self):
        return self.declared


@pytest.mark.parametrize("model, toolkit, shown", [
    (Model(declared={"openai_api_key": "OPENAI_API_KEY"}, openai_api_key=KEY), "t",
     f"key={KEY!r} again {KEY}"),
    ("m", Model(declared={"token": "T", "absent": "A", 3: "not a name"}, token=KEY), f"[{KEY}]"),
], ids=["model", "toolkit"])
@pytest.mark.parametrize("outcome", ["agent", "error"])
@pytest.mark.differs("masking")
def test_declared_secrets_are_not_printed(create_sql_agent, capsys, model, toolkit, shown, outcome):
    create_sql_agent.plan(Shown(shown) if outcome == "agent" else ValueError(shown))
    runner = A(model, toolkit)
    out = capsys.readouterr().out
    assert KEY not in out
    label = "Agent runner instance:" if outcome == "agent" else "Error occurred:"
    assert out == f"{label} {shown.replace(KEY, '***')}\n"
    # Only the printed line is masked: the objects themselves are untouched.
    kept = runner.agent_runner if outcome == "agent" else runner.error
    assert str(kept) == shown


class DeclaredOnTheClass:
    lc_secrets = {"openai_api_key": "K"}
    openai_api_key = KEY


class DeclaredBySlots:
    __slots__ = ("lc_secrets", "openai_api_key")

    def __init__(self):
        self.lc_secrets = {"openai_api_key": "K"}
        self.openai_api_key = KEY


class DeclaredByGetattr:
    def __getattr__(self, name):
        if name == "lc_secrets":
            return {"openai_api_key": "K"}
        if name == "openai_api_key":
            return KEY
        raise AttributeError(name)


class Plain:
    pass


def declared_on_the_instance(cls):
    model = cls()
    model.lc_secrets = {"openai_api_key": "K"}
    model.openai_api_key = KEY
    return model


@pytest.mark.parametrize("model", [
    DeclaredOnTheClass(), DeclaredBySlots(), DeclaredByGetattr(), declared_on_the_instance(Plain),
    types.SimpleNamespace(lc_secrets={"openai_api_key": "K"}, openai_api_key=KEY),
], ids=["class", "slots", "getattr", "instance-dict", "namespace"])
@pytest.mark.differs("masking")
def test_secrets_are_found_wherever_they_are_declared(create_sql_agent, capsys, model):
    create_sql_agent.plan(Shown(f"<{KEY}>"))
    A(model, "t")
    assert capsys.readouterr().out == "Agent runner instance: <***>\n"


@pytest.mark.parametrize("model", [
    Model(declared={}, openai_api_key=KEY),
    Model(declared=["openai_api_key"], openai_api_key=KEY),
    Model(declared={"openai_api_key": "K"}, openai_api_key=Shown(KEY)),  # wraps itself
    Model(declared={"openai_api_key": "K"}, openai_api_key=""),
    object(),
], ids=["none-declared", "not-a-dict", "not-a-string", "empty", "no-lc-secrets"])
def test_nothing_declared_nothing_masked(create_sql_agent, capsys, model):
    create_sql_agent.plan(Shown(f"<{KEY}>"))
    A(model, "t")
    assert capsys.readouterr().out == f"Agent runner instance: <{KEY}>\n"


def raising_property(kind):
    @property
    def declaration(self):
        raise kind("no secrets")
    return declaration


class GetattrRaises:
    """A wrapper whose __getattr__ raises something other than
    AttributeError for names it does not know."""

    def __init__(self, kind):
        self.kind = kind

    def __getattr__(self, name):
        raise self.kind(name)


class MappingRaises(dict):
    """A declaration whose items cannot be read: a dict that iterates its own
    way, so that copying it goes through its __getitem__."""

    def __init__(self, kind):
        super().__init__(key="K")
        self.kind = kind

    def __iter__(self):
        return iter(["key"])

    def __getitem__(self, name):
        raise self.kind(name)


@pytest.mark.parametrize("kind", [KeyError, LookupError, RuntimeError, ValueError, TypeError])
@pytest.mark.parametrize("where", ["getattr", "lc_secrets-property", "lc_secrets-mapping",
                                   "secret-property"])
@pytest.mark.parametrize("outcome", ["agent", "error"])
def test_failing_declaration_declares_nothing(create_sql_agent, capsys, kind, where, outcome):
    # Construction goes exactly as if no masking existed.
    if where == "getattr":
        owner = GetattrRaises(kind)
    elif where == "lc_secrets-property":
        owner = type("Broken", (), {"lc_secrets": raising_property(kind)})()
    elif where == "lc_secrets-mapping":
        owner = type("Broken", (), {"lc_secrets": MappingRaises(kind)})()
    else:
        owner = type("Broken", (), {"lc_secrets": {"key": "K"}, "key": raising_property(kind)})()
    create_sql_agent.plan(AgentDouble() if outcome == "agent" else ValueError("failed"))
    runner = A(owner, "t")
    out = capsys.readouterr().out
    if outcome == "agent":
        assert out == "Agent runner instance: <agent>\n"
        assert runner.error is None
    else:
        assert out == "Error occurred: failed\n"
        assert str(runner.error) == "failed"


@pytest.mark.parametrize("kind", [KeyboardInterrupt, SystemExit])
@pytest.mark.differs("masking")
def test_interrupt_from_a_declaration_escapes(create_sql_agent, capsys, kind):
    broken = type("Broken", (), {"lc_secrets": raising_property(kind)})()
    with pytest.raises(kind) as caught:
        A(broken, "t")
    assert module_entries(caught.value) == [(INIT, LINE.announce_agent)]
    assert capsys.readouterr().out == ""


@pytest.mark.differs("masking")
def test_memory_error_from_a_declaration_prints_no_line(create_sql_agent, capsys):
    # A line whose secrets could not be gathered is not printed: neither the
    # instance line nor the handler's, which then fails in turn.
    broken = type("Broken", (), {"lc_secrets": raising_property(MemoryError)})()
    with pytest.raises(MemoryError) as caught:
        A(broken, "t")
    assert module_entries(caught.value) == [(INIT, LINE.print_caught_error)]
    assert module_entries(caught.value.__context__) == [(INIT, LINE.announce_agent)]
    assert capsys.readouterr().out == ""


def reachable_cases():
    inner = SecretModel(openai_api_key=KEY)
    looped = Field(name="toolkit")
    looped.me = looped
    looped.llm = inner
    looped.others = [looped, {"again": looped}, (inner,)]
    return [
        ("toolkit's own model", "m", Field(llm=inner)),
        ("in a list field", Field(tools=[Field(llm=inner)]), "t"),
        ("in a dict field", "m", Field(by_name={"llm": inner})),
        ("in a tuple field", "m", Field(pair=("x", inner))),
        ("a cycle", looped, looped),
    ]


@pytest.mark.parametrize("model, toolkit", [case[1:] for case in reachable_cases()],
                         ids=[case[0] for case in reachable_cases()])
@pytest.mark.differs("masking")
def test_secrets_reachable_through_fields_are_masked(create_sql_agent, capsys, model, toolkit):
    create_sql_agent.plan(Shown(f"key={KEY!r}"))
    A(model, toolkit)
    assert capsys.readouterr().out == "Agent runner instance: key='***'\n"


def test_fields_of_objects_that_are_not_models_are_not_walked(create_sql_agent, capsys):
    # Only model fields lead further: a plain object's attributes are its own.
    holder = Plain()
    holder.llm = SecretModel(openai_api_key=KEY)
    create_sql_agent.plan(Shown(f"held={KEY!r}"))
    A(holder, "t")
    assert capsys.readouterr().out == f"Agent runner instance: held={KEY!r}\n"


@pytest.mark.parametrize("key", [
    "sk-it's-0123456789", 'sk-"quoted"-0123', "sk-back\\slash-0123", "sk-tab\t-0123456",
    "sk-new\nline-012345", "sk-both'\"-0123456", "sk-ключ-0123456789",
])
@pytest.mark.differs("masking")
def test_secret_is_masked_in_its_escaped_form(create_sql_agent, capsys, key):
    create_sql_agent.plan(Shown(f"a={key!r} b=[{key!r}] c={key}"))
    A(SecretModel(openai_api_key=key), "t")
    out = capsys.readouterr().out
    assert out == "Agent runner instance: a='***' b=['***'] c=***\n"
    assert repr(key)[1:-1] not in out


@pytest.mark.parametrize("key, shown, printed", [
    # Short values are masked where they stand quoted, and nowhere else.
    pytest.param("e", "name='SQL Agent Executor' key='e'", "name='SQL Agent Executor' key='***'",
                 marks=pytest.mark.differs("masking")),
    # Quoted as JSON quotes it, too.
    pytest.param("e", 'key="e" free e', "key='***' free e", marks=pytest.mark.differs("masking")),
    pytest.param("sk-1", "openai_api_key='sk-1' sk-1", "openai_api_key='***' sk-1",
                 marks=pytest.mark.differs("masking")),
    # From eight characters on, bare occurrences are masked too.
    pytest.param("sk-12345", "k='sk-12345' sk-12345!", "k='***' ***!",
                 marks=pytest.mark.differs("masking")),
])
def test_short_secrets_cannot_garble_the_line(create_sql_agent, capsys, key, shown, printed):
    create_sql_agent.plan(Shown(shown))
    A(SecretModel(openai_api_key=key), "t")
    assert capsys.readouterr().out == f"Agent runner instance: {printed}\n"


@pytest.mark.differs("masking")
def test_mro_replaced_during_the_lookup_is_survived():
    # A key in a class dict whose __eq__ replaces __bases__ frees the MRO the
    # lookup is walking, and new tuples take its memory at once; a crash
    # would end the subprocess.
    result = run_python("""
        import warnings
        warnings.simplefilter("ignore")
        import orvantide

        calls, junk = [], []

        class Evil(str):
            def __hash__(self):
                return hash("lc_secrets")

            def __eq__(self, other):
                calls.append(other)
                if Model.__bases__ != (Other,):
                    Model.__bases__ = (Other,)
                    junk.extend(tuple([float(i)] * 3) for i in range(50))
                return False

        Base = type("Base", (), {Evil("x"): 1})  # the key stays in the class dict

        class Other:
            pass

        class Model(Base):
            pass

        orvantide.create_sql_agent = lambda **kw: "agent"
        for _ in range(20):
            Model.__bases__ = (Base,)
            runner = orvantide.AgentRunner(Model(), "t")
        print(json.dumps([len(calls) > 0, runner.agent_runner, runner.error]))
    """, preloaded=True)
    assert result == [True, "agent", None]
@pytest.mark.parametrize("outcome", [AgentDouble(), None, ValueError("failed")])
def test_the_callers_handled_exception_is_kept(create_sql_agent, outcome):
    create_sql_agent.plan(outcome)
    A("m", "t")
    assert sys.exception() is None
    outer = RuntimeError("outer")
    try:
        raise outer
    except RuntimeError:
        A("m", "t")
        assert sys.exception() is outer


# run


def runner_holding(agent):
    runner = A.__new__(A)
    runner.agent_runner = agent
    runner.error = sentinel = object()
    return runner, sentinel


@pytest.mark.parametrize("call", [
    lambda r, q: r.run(q),
    lambda r, q: r.run(query=q),
    lambda r, q: (lambda bound: bound(q))(r.run),
    lambda r, q: A.run(self=r, query=q),
], ids=["positional", "keyword", "bound-method", "through-the-class"])
@pytest.mark.parametrize("answer", [object(), None, "", ["rows"]],
                         ids=["an-object", "None", "empty-text", "a-list"])
def test_run_passes_the_question_and_returns_the_answer(call, answer):
    agent = AgentDouble(answer)
    runner, _ = runner_holding(agent)
    question = object()
    assert call(runner, question) is answer
    [(args, kwargs)] = agent.questions
    assert args[0] is question and len(args) == 1 and kwargs == {}


@pytest.mark.parametrize("agent", [None, [], False, 0], ids=repr)
def test_run_without_a_usable_agent(capsys, agent):
    runner, sentinel = runner_holding(agent)
    assert runner.run("q") is None
    assert runner.error is sentinel
    assert capsys.readouterr().out == "Agent runner is not initialized.\n"


def test_run_after_a_failed_construction(create_sql_agent, capsys):
    create_sql_agent.plan(ValueError("x"))
    runner = A("m", "t")
    capsys.readouterr()
    assert runner.run("q") is None
    assert capsys.readouterr().out == "Agent runner is not initialized.\n"


def test_run_uses_the_agent_assigned_later():
    runner, _ = runner_holding(AgentDouble("first"))
    assert runner.run("q") == "first"
    runner.agent_runner = AgentDouble("second")
    assert runner.run("q") == "second"


@pytest.mark.real_dependencies
@pytest.mark.differs("quiet-deprecations")
def test_langchains_deprecations_are_quiet_while_the_agent_runs():
    from langchain_core._api.deprecation import deprecated

    @deprecated("0.1.0", alternative="invoke", removal="9.0")  # as LangChain deprecates Chain.run
    def old_method(question):
        return question

    class Agent:
        def run(self, question):
            warnings.warn("the agent's own", UserWarning, stacklevel=1)
            return old_method(question)

    runner, _ = runner_holding(Agent())
    with warnings.catch_warnings(record=True) as shown:
        warnings.simplefilter("always")
        assert runner.run("q") == "q"
        during = [str(warning.message) for warning in shown]
        shown.clear()
        old_method("q")  # the program's own call
    assert during == ["the agent's own"]
    # The 1.x line keeps a warning that was suppressed for the program's own
    # first call; the older lines give one only at the first call from
    # outside LangChain, and runner.run made it.
    assert len(shown) == (1 if LANGCHAIN_1 else 0)


def test_filters_set_while_agents_run_stay():
    barrier = threading.Barrier(2)

    class Agent:
        def run(self, question):
            barrier.wait(timeout=60)  # both runs are under way
            warnings.filterwarnings("ignore", message=question)
            barrier.wait(timeout=60)
            return question

    runner, _ = runner_holding(Agent())
    with warnings.catch_warnings():
        before = list(warnings.filters)
        threads = [threading.Thread(target=runner.run, args=(q,)) for q in ("first", "second")]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        added = warnings.filters[:2]
        assert sorted(entry[1].pattern for entry in added) == ["first", "second"]
        assert warnings.filters[2:] == before


class FalsyError:
    def __bool__(self):
        raise ZeroDivisionError("no truth")


@pytest.mark.parametrize("agent, line, kind", [
    (AgentDouble(ValueError("agent failed")), LINE.run_agent, ValueError),
    (AgentDouble(KeyboardInterrupt()), LINE.run_agent, KeyboardInterrupt),
    (object(), LINE.run_agent, AttributeError),  # no run
    (FalsyError(), LINE.run_test_agent, ZeroDivisionError),
], ids=["agent-raises", "agent-interrupted", "no-run", "truth-raises"])
def test_run_lets_exceptions_escape(agent, line, kind):
    runner, sentinel = runner_holding(agent)
    with pytest.raises(kind) as caught:
        runner.run("q")
    if isinstance(agent, AgentDouble):
        assert caught.value is agent.answer
    assert module_entries(caught.value) == [(RUN, line)]
    assert runner.agent_runner is agent and runner.error is sentinel


@pytest.mark.parametrize("fail, line", [
    ({("get", "agent_runner", 1): LookupError("first read")}, LINE.run_test_agent),
    ({("get", "agent_runner", 2): LookupError("second read")}, LINE.run_agent),
])
def test_run_reading_the_agent_fails(create_sql_agent, fail, line):
    runner = built(A, "m", "t", log=True)
    wire_of(runner).seen.clear()
    wire_of(runner).fail = fail
    with pytest.raises(LookupError) as caught:
        runner.run("q")
    assert module_entries(caught.value) == [(RUN, line)]


def test_run_print_failing(monkeypatch):
    runner, _ = runner_holding(None)
    closed = OSError("stdout is closed")
    monkeypatch.setattr(sys, "stdout", BrokenStdout(closed))
    with pytest.raises(OSError) as caught:
        runner.run("q")
    monkeypatch.undo()
    assert caught.value is closed
    assert module_entries(closed) == [(RUN, LINE.run_not_initialized)]


def test_every_outcome_leaves_counts_flat(monkeypatch):
    create = CreateSqlAgentDouble(record=False)
    monkeypatch.setattr(orvantide, "create_sql_agent", create)
    monkeypatch.setattr(sys, "stdout", discarding_stdout())
    model, toolkit, question, answer = object(), object(), object(), object()
    agent = AgentDouble(answer)
    interrupted = AgentDouble()

    def run_all(times):
        for _ in range(times):
            for outcome in (agent, None, ValueError):
                create.plan(outcome)
                runner = A(model, toolkit)
                runner.run(question)
            interrupted.answer = KeyboardInterrupt()
            runner.agent_runner = interrupted
            try:
                runner.run(question)
            except KeyboardInterrupt:
                pass
        agent.questions.clear()
        interrupted.questions.clear()

    run_all(100)
    # The interrupt's traceback holds run_all's frame: a cycle, which the
    # checker collects.
    with flat_memory(watched=(model, toolkit, question, answer, agent)):
        run_all(5_000)
