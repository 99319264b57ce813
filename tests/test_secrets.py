"""What the printed lines never show: secrets declared anywhere along a
model's classes, SecretStr values, keys that begin other keys, whatever the
printed agent holds, the passwords of URLs and the values of fields named
for a credential; and what is left alone."""
import collections
import gc

import pytest

import orvantide
from helpers import Field, SecretModel, Shown

A = orvantide.AgentRunner
KEY = "sk-test-0123456789"
TOKEN = "tok-SECRET-987654321"


class TokenModel(SecretModel):
    """Declares a secret of its own, as a LangChain subclass does, without
    repeating what its base declares."""

    @property
    def lc_secrets(self):
        return {"my_token": "MY_TOKEN"}


class SecretValue:
    """Wraps a secret as pydantic's SecretStr does."""

    def __init__(self, value):
        self.value = value

    def get_secret_value(self):
        return self.value

    def __repr__(self):
        return "SecretStr('**********')"


Pair = collections.namedtuple("Pair", "name model")
PREFIX = "sk-shared-prefix"
LONGER = "sk-shared-prefix-and-more-SECRETTAIL"


def printed_cases():
    """(id, model, toolkit, what the agent shows, what the line shows)."""
    keyed = SecretModel(openai_api_key=KEY)
    return [
        ("declared-by-a-base", TokenModel(openai_api_key=KEY, my_token=TOKEN), "t",
         f"k={KEY!r} t={TOKEN!r}", "k='***' t='***'"),
        ("secret-str-value",
         type("Other", (Field,), {"lc_secrets": {"other_key": "K"}})(other_key=SecretValue(KEY)),
         "t", f"other_key=SecretStr('**********') headers={{'X-Other': {KEY!r}}}",
         "other_key=SecretStr('**********') headers={'X-Other': '***'}"),
        ("a-key-that-begins-another", SecretModel(openai_api_key=PREFIX),
         Field(llm=SecretModel(openai_api_key=LONGER)),
         f"a={PREFIX!r} b={LONGER!r} c={LONGER}", "a='***' b='***' c=***"),
        ("in-an-ordered-dict", Field(model_kwargs=collections.OrderedDict(inner=keyed)), "t",
         f"k={KEY!r}", "k='***'"),
        ("in-a-namedtuple", Field(model_kwargs={"pair": Pair("x", keyed)}), "t",
         f"k={KEY!r}", "k='***'"),
        ("url-password", "m", "t", "base='http://bob:hunter2hunter2@host/v1' proxy=http://u:p@h",
         "base='http://bob:***@host/v1' proxy=http://u:***@h"),
        ("escaped-url-password", "m", "t", "host='%2F%2Fbob:hunter2@h%2Fdb'",
         "host='%2F%2Fbob:***@h%2Fdb'"),
        ("credential-named-field", Field(azure_ad_token=TOKEN, model_kwargs={"api_key": KEY}),
         "t", f"azure_ad_token={TOKEN!r} kwargs={{'api_key': {KEY!r}}}",
         "azure_ad_token='***' kwargs={'api_key': '***'}"),
        ("credential-named-secret-value", Field(client_secret=SecretValue(TOKEN)), "t",
         f"sent={TOKEN}", "sent=***"),
        # Each stretch that holds secrets is hidden whole, whichever was found first.
        ("overlapping-secrets", SecretModel(openai_api_key="PREFIX-abcdefgh"),
         Field(llm=SecretModel(openai_api_key="abcdefgh-TAIL-SECRET")),
         "v=PREFIX-abcdefgh-TAIL-SECRET w=abcdefgh-TAIL-SECRET-PREFIX-abcdefgh", "v=*** w=***-***"),
        # Inside a longer string's repr a ' is escaped, unlike in its own.
        ("quote-escaped-in-a-longer-repr", SecretModel(openai_api_key="tok'en-secret-1"), "t",
         repr(('server said "no" to tok\'en-secret-1', 401)),
         """('server said "no" to ***', 401)"""),
    ]


@pytest.mark.parametrize("model, toolkit, shown, printed",
                         [case[1:] for case in printed_cases()],
                         ids=[case[0] for case in printed_cases()])
def test_the_printed_line_hides_it(create_sql_agent, capsys, model, toolkit, shown, printed):
    create_sql_agent.plan(Shown(shown))
    A(model, toolkit)
    assert capsys.readouterr().out == f"Agent runner instance: {printed}\n"


def test_what_the_printed_agent_holds_is_walked(create_sql_agent, capsys):
    # A tool the toolkit made holds a model of its own, which neither the
    # runner's model nor the toolkit leads to.
    agent = type("Agent", (Field,), {"__str__": lambda self: f"key={KEY!r}"})(
        tools=[Field(llm=SecretModel(openai_api_key=KEY))])
    create_sql_agent.plan(agent)
    A("m", "t")
    assert capsys.readouterr().out == "Agent runner instance: key='***'\n"


def test_a_failure_line_hides_what_the_exception_holds(create_sql_agent, capsys):
    create_sql_agent.plan(ValueError(f"bad key {KEY}", SecretModel(openai_api_key=KEY)))
    A("m", "t")
    assert KEY not in capsys.readouterr().out


@pytest.mark.parametrize("name", [
    "max_tokens", "tiktoken_model_name", "model_name", "authority", "tokens", "keyring",
    "api_version", "private",
])
def test_fields_not_named_for_a_credential_are_shown(create_sql_agent, capsys, name):
    value = "gpt-4o-mini-2024"
    create_sql_agent.plan(Shown(f"{name}={value!r}"))
    A(Field(**{name: value}), "t")
    assert capsys.readouterr().out == f"Agent runner instance: {name}={value!r}\n"


@pytest.mark.parametrize("name", [
    "password", "db_passwd", "client_secret", "azure_ad_token", "openai_api_key", "apikey",
    "http_auth", "credential", "credentials", "private_key", "X-Api-Key", "AUTH",
    "Authorization",
])
def test_fields_named_for_a_credential_are_hidden(create_sql_agent, capsys, name):
    create_sql_agent.plan(Shown(f"v='value-of-{name}'"))
    A(Field(**{name: f"value-of-{name}"}), "t")
    assert capsys.readouterr().out == "Agent runner instance: v='***'\n"


@pytest.mark.parametrize("shown", [
    "http://host/v1", "a://b@c", "//:@x", "mailto:bob@example.com", "user:pass@host",
    "http://bob:***@host",
])
def test_urls_without_a_password_are_left_as_they_are(create_sql_agent, capsys, shown):
    create_sql_agent.plan(Shown(shown))
    A("m", "t")
    assert capsys.readouterr().out == f"Agent runner instance: {shown}\n"


def test_masking_stays_linear_in_the_line(create_sql_agent, capsys):
    # Many authorities that never close, and a long secret-free run.
    shown = "//a:" * 50_000 + "x" * 100_000
    create_sql_agent.plan(Shown(shown))
    A(SecretModel(openai_api_key=KEY), "t")
    assert capsys.readouterr().out == f"Agent runner instance: {shown}\n"


@pytest.mark.parametrize("keys, filler", [
    ([f"sk-many-{i:08d}" for i in range(20_000)], ""),  # many distinct keys
    ([KEY] * 10_000, "x" * 100_000),  # one key, held by many models, on a long line
], ids=["distinct", "copies"])
def test_many_secrets(create_sql_agent, capsys, keys, filler):
    shown = f"first={keys[0]!r} {filler} last={keys[-1]}"
    create_sql_agent.plan(Shown(shown))
    A([SecretModel(openai_api_key=key) for key in keys], "t")
    assert capsys.readouterr().out == f"Agent runner instance: first='***' {filler} last=***\n"


class VanishingSecret:
    """A secret whose get_secret_value() drops every other reference to
    it: its owner's field, and the walk's own list of that owner's fields."""

    def __init__(self, owner):
        self.owner = owner

    def get_secret_value(self):
        del self.owner.__dict__["client_secret"]
        for holder in gc.get_referrers(self):
            if type(holder) is tuple:
                for container in gc.get_referrers(holder):
                    if type(container) is list:
                        container.clear()
        return TOKEN


def test_a_secret_that_drops_what_the_walk_reads_is_survived(create_sql_agent, capsys):
    owner = Field()
    owner.client_secret = VanishingSecret(owner)
    create_sql_agent.plan(Shown(f"sent={TOKEN}"))
    A(owner, "t")
    assert capsys.readouterr().out == "Agent runner instance: sent=***\n"


# -- the real LangChain models -------------------------------------------------

@pytest.mark.real_dependencies
def test_what_a_pydantic_model_shows_beside_its_fields_is_hidden(create_sql_agent, capsys):
    # The extra fields its config allows, and a computed field.
    import pydantic

    class Loose(pydantic.BaseModel):
        model_config = pydantic.ConfigDict(extra="allow")
        name: str = "loose"

        @pydantic.computed_field
        @property
        def authorization(self) -> str:
            return f"Bearer {TOKEN}"

    model = Loose(api_key=KEY)
    assert KEY in repr(model) and TOKEN in repr(model)
    create_sql_agent.plan(Shown(repr(model)))
    A(model, "t")
    assert capsys.readouterr().out == (
        "Agent runner instance: Loose(name='loose', api_key='***', authorization='***')\n")


@pytest.mark.real_dependencies
def test_a_subclass_of_a_langchain_model_keeps_its_base_declarations(create_sql_agent, capsys):
    class TokenOpenAI(orvantide.OpenAI):
        my_token: str = "tok-0123456789abc"

        @property
        def lc_secrets(self):
            return {"my_token": "MY_TOKEN"}

    llm = TokenOpenAI(openai_api_key=KEY, openai_api_base="http://bob:hunter2hunter2@h/v1")
    create_sql_agent.plan(Shown(repr(llm)))
    A(llm, "t")
    out = capsys.readouterr().out
    assert KEY not in out and "tok-0123456789abc" not in out and "hunter2" not in out
    assert "openai_api_key='***'" in out and "http://bob:***@h/v1" in out


@pytest.mark.real_dependencies
def test_a_model_of_a_tool_the_toolkit_makes_is_hidden(capsys):
    # The real agent, over an in-memory database: the toolkit's checker tool
    # carries a community model with a key of its own.
    second = "sk-second-model-KEY-987654321"

    class CheckingToolkit(orvantide.SQLDatabaseToolkit):
        def get_tools(self):
            tools = super().get_tools()
            checker = type(tools[-1])(db=self.db, llm=orvantide.OpenAI(openai_api_key=second))
            return [*tools[:-1], checker]

    db = orvantide.SQLDatabase.from_uri("sqlite://")
    try:
        llm = orvantide.OpenAI(openai_api_key=KEY)
        runner = A(llm, CheckingToolkit(db=db, llm=llm), verbose=False)
        out = capsys.readouterr().out
        assert runner.error is None and second in str(runner.agent_runner)
        assert second not in out and KEY not in out
    finally:
        db._engine.dispose()  # closes the in-memory database now, not at a later collection
