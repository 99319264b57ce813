"""The doubles the tests share: of LangChain's SQLDatabase, create_sql_agent
and agents, of instances whose attribute reads and writes can be made to
fail, of objects whose text cannot be taken, of models with secrets, and of
keyword names that compare oddly."""
import functools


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
