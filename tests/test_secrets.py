"""What the printed lines never show: secrets declared anywhere along a
model's classes, SecretStr values, keys that begin other keys, whatever the
printed agent holds, the passwords of URLs and the values of fields named
for a credential; and what is left alone."""
import collections
import dataclasses
import enum
import gc
import json
import types
import typing

import attr

import pytest

import orvantide
from doubles import Field, SecretModel, Shown

A = orvantide.AgentRunner
KEY = "sk-test-0123456789"
TOKEN = "tok-SECRET-987654321"
# What stands for a line whose objects were too many to check.
WITHHELD = "<not shown: too many objects to check for secrets>"


def shaped(name):
    """A value under `name` that looks like a credential: mixed case and digits."""
    return f"{name}-Xq7Tz9Lw"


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
    "max_tokens", "tiktoken_model_name", "model_name", "authority", "keyring", "api_version",
    "private", "prompt_tokens", "maxTokens", "monkey", "tokenizer", "cookiecutter", "passage",
    "signal", "keyword", "patience", "compass",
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
    create_sql_agent.plan(Shown(f"v='{shaped(name)}'"))
    A(Field(**{name: shaped(name)}), "t")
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
        "Agent runner instance: Loose(name='loose', api_key='***', authorization='Bearer ***')\n")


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


# -- what the line shows is what is masked ---------------------------------------

def printed_line(create_sql_agent, capsys, agent, model="m", toolkit="t"):
    """What AgentRunner prints for an agent that `agent` stands for."""
    create_sql_agent.plan(agent)
    A(model, toolkit)
    return capsys.readouterr().out


@pytest.mark.real_dependencies
@pytest.mark.parametrize("refusing_after", [None, 3], ids=["new-at-each-read", "refuses-later"])
def test_a_computed_credential_is_masked_as_the_line_shows_it(create_sql_agent, capsys,
                                                              refusing_after):
    # A token minted at each read: the walk and the repr each read another.
    import pydantic
    minted = []

    class Minting(pydantic.BaseModel):
        @pydantic.computed_field
        @property
        def access_token(self) -> str:
            if refusing_after is not None and len(minted) >= refusing_after:
                raise RuntimeError("no more reads")
            minted.append(f"tok-{len(minted):04d}-minted-SECRET")
            return minted[-1]

    model = Minting()
    agent = type("Agent", (), {"__str__": lambda self: repr(model)})()
    out = printed_line(create_sql_agent, capsys, agent, model=model)
    assert minted and not any(token in out for token in minted)
    if refusing_after is None:
        assert out == "Agent runner instance: Minting(access_token='***')\n"


@pytest.mark.real_dependencies
def test_a_computed_field_the_line_does_not_show_is_not_read(create_sql_agent, capsys):
    import pydantic
    reads = []

    class Hidden(pydantic.BaseModel):
        name: str = "hidden"

        @pydantic.computed_field(repr=False)
        @property
        def api_key(self) -> str:
            reads.append(1)
            return "sk-hidden-0123456789"

    model = Hidden()
    assert repr(model) == "Hidden(name='hidden')" and reads == []
    out = printed_line(create_sql_agent, capsys, Shown(repr(model)), model=model)
    assert (out, reads) == ("Agent runner instance: Hidden(name='hidden')\n", [])


@pytest.mark.real_dependencies
@pytest.mark.parametrize("shown", [False, True], ids=["hidden", "shown"])
def test_a_computed_field_that_makes_a_new_model_at_each_read_ends(create_sql_agent, capsys,
                                                                   shown):
    # Each read makes a model whose field makes another: the walk ends at
    # its bounds, and the line it could not check through is withheld.
    import pydantic

    class Endless(pydantic.BaseModel):
        api_key: str = KEY

        @pydantic.computed_field(repr=shown)
        @property
        def next(self) -> "Endless":
            return Endless()

    out = printed_line(create_sql_agent, capsys, Shown(f"k={KEY!r}"), model=Endless())
    assert out == (f"Agent runner instance: {WITHHELD}\n" if shown else
                   "Agent runner instance: k='***'\n")


@dataclasses.dataclass
class Settings:
    api_key: str
    name: str = "settings"


@dataclasses.dataclass
class HiddenSettings:
    password: str = dataclasses.field(repr=False)


@attr.s(auto_attribs=True)
class AttrsSettings:
    password: str


class Credentials(typing.NamedTuple):
    user: str
    password: str


class Slotted:
    __slots__ = ("token", "other")

    def __init__(self, token):
        self.token = token

    def __repr__(self):
        return f"Slotted(token={self.token!r})"


class PrivateSlots:
    __slots__ = ("__token",)

    def __init__(self, token):
        self.__token = token


def holding_itself(count):
    """A list that holds itself `count` times, and one secret."""
    held = [TOKEN]
    held += [held] * count
    return held


class Colour(enum.Enum):
    SECRET = "enum-held-SECRET-42"


@pytest.mark.parametrize("value, shown", [
    (Settings(api_key=KEY), f"{Settings(api_key=KEY)!r} again {KEY}"),
    (AttrsSettings(password=TOKEN), f"{AttrsSettings(password=TOKEN)!r} again {TOKEN}"),
    (Credentials("u", TOKEN), f"{Credentials('u', TOKEN)!r} again {TOKEN}"),
    (Slotted(TOKEN), f"{Slotted(TOKEN)!r} again {TOKEN}"),
    (PrivateSlots(TOKEN), f"held {TOKEN}"),
    ({"api_keys": holding_itself(100)}, f"keys: {TOKEN}"),
    # Under a credential name, whatever holds the values.
    ({"api_keys": [KEY, TOKEN]}, f"keys: {KEY} {TOKEN}"),
    ({"tokens": (KEY,), "secrets": {TOKEN}}, f"{KEY} {TOKEN}"),
    ({"password": b"bytes-held-SECRET-42"}, "sent b'bytes-held-SECRET-42'"),
    ({"api_key": Colour.SECRET}, f"{Colour.SECRET!r}"),
    # In every standard container.
    (collections.deque([SecretModel(openai_api_key=KEY)]), f"k={KEY}"),
    (collections.ChainMap({}, {"token": TOKEN}), f"t={TOKEN}"),
    (types.MappingProxyType({"token": TOKEN}), f"t={TOKEN}"),
    (frozenset([SecretModel(openai_api_key=KEY)]), f"k={KEY}"),
], ids=["dataclass", "attrs", "namedtuple-field", "slots", "private-slots",
        "a-list-holding-itself", "list-under-a-name",
        "tuple-and-set-under-names", "bytes", "enum-member", "deque", "chainmap",
        "mappingproxy", "frozenset"])
def test_secrets_of_records_and_containers_are_masked(create_sql_agent, capsys, value, shown):
    out = printed_line(create_sql_agent, capsys, Shown(shown), model=Field(held=value))
    assert KEY not in out and TOKEN not in out and "-SECRET-42" not in out, out


def test_a_dataclass_field_the_repr_hides_is_not_a_reason_to_mask(create_sql_agent, capsys):
    # repr=False: the value is not shown by the record, so it is not read.
    out = printed_line(create_sql_agent, capsys, Shown("hunter2-password-x"),
                       model=Field(held=HiddenSettings("hunter2-password-x")))
    assert out == "Agent runner instance: hunter2-password-x\n"


@pytest.mark.parametrize("name", [
    "api_keys", "tokens", "secrets", "passwords", "accessToken", "api.key", "apiKey", "APIKey",
    "Ocp-Apim-Subscription-Key", "x-functions-key", "x-access-key", "Cookie", "Set-Cookie",
    "refresh_tokens",
])
def test_more_names_are_named_for_a_credential(create_sql_agent, capsys, name):
    out = printed_line(create_sql_agent, capsys, Shown(f"v='{shaped(name)}'"),
                       model=Field(**{"headers": {name: shaped(name)}}))
    assert out == "Agent runner instance: v='***'\n"


@pytest.mark.parametrize("shown, printed", [
    ("Model(api_key='shown-0nly-HERE')", "Model(api_key='***')"),
    ("{'password': \"it's\"}", "{'password': '***'}"),
    ('{"accessToken": "fr0m-JSON-x9"}', "{\"accessToken\": '***'}"),
    ("X(token=b'r4w-BYTES-k2')", "X(token='***')"),
    ("Model(max_tokens='256', api_key='')", "Model(max_tokens='256', api_key='')"),
    ("cut(password='never-closed", "cut(password='***'"),
], ids=["field", "dict-key", "json-key", "bytes", "not-a-credential-or-empty", "unclosed"])
def test_a_credentials_value_is_masked_where_the_line_shows_it(create_sql_agent, capsys,
                                                               shown, printed):
    # Whatever was read for it elsewhere, or nothing at all.
    assert printed_line(create_sql_agent, capsys, Shown(shown)) == \
        f"Agent runner instance: {printed}\n"


# Characters a repr or a JSON text escapes, and the forms that escape a
# secret twice: a dict's repr as an exception's argument, JSON texts and
# their reprs.
ESCAPED = [
    "'",
    '"',
    "\\",
    "\n",
    "\t",
    "\r",
    "\x00",
    "\x7f",
    "é",
    "ключ",
    "😀",
    "\u2028",
    "/",
    "'\"",
    # Both escaped and beyond ASCII: only JSON's form without its
    # ASCII escapes shows these as they stand.
    'é"',
    "😀\\",
]
TWICE_ESCAPED = {
    "dict-in-exception": lambda key: str(ValueError(str({"api_key": key, "x": "'\""}), 403)),
    "repr-of-repr": lambda key: repr(repr(key)),
    "json": lambda key: json.dumps({"k": key}),
    "json-unescaped": lambda key: json.dumps({"k": key}, ensure_ascii=False),
    "json-in-repr": lambda key: repr(json.dumps({"k": key})),
}


@pytest.mark.parametrize("form", TWICE_ESCAPED)
@pytest.mark.parametrize("character", ESCAPED, ids=[repr(c) for c in ESCAPED])
def test_a_secret_escaped_twice_is_masked(create_sql_agent, capsys, form, character):
    key = f"sk-{character}-0123456789"
    out = printed_line(create_sql_agent, capsys, Shown(TWICE_ESCAPED[form](key)),
                       model=SecretModel(openai_api_key=key))
    assert "0123456789" not in out, out


def test_a_name_declared_secret_is_masked_where_the_line_shows_it(create_sql_agent, capsys):
    # "sig" is no credential's name, but the model declares it secret; the
    # line shows another value than the one the walk read.
    model = type("Signed", (Field,), {"lc_secrets": {"sig": "SIG"}})(sig="read-by-the-walk")
    out = printed_line(create_sql_agent, capsys, Shown("Signed(sig='shown-by-the-line')"),
                       model=model)
    assert out == "Agent runner instance: Signed(sig='***')\n"


def nested(depth, innermost):
    """`innermost` held `depth` models deep."""
    for _ in range(depth):
        innermost = Field(inner=innermost)
    return innermost


@pytest.mark.parametrize("depth, printed", [(98, "k=***"), (120, WITHHELD)])
def test_the_walk_goes_a_hundred_objects_deep(create_sql_agent, capsys, depth, printed):
    # Past the bound the line is withheld: what lies deeper was not checked.
    model = nested(depth, SecretModel(openai_api_key=KEY))
    out = printed_line(create_sql_agent, capsys, Shown(f"k={KEY}"), model=model)
    assert out == f"Agent runner instance: {printed}\n"


@pytest.mark.parametrize("count, printed", [(249_000, "masked"), (250_100, WITHHELD)])
def test_the_walk_visits_a_quarter_million_objects(create_sql_agent, capsys, count, printed):
    # Past the bound the walk stops, and the line is withheld whole: keys of
    # models it did not reach could stand anywhere in it.
    keys = [f"visit-{i:08d}-KEY" for i in range(count)]
    out = printed_line(create_sql_agent, capsys, Shown(" ".join(keys[-3:])),
                       model=[SecretModel(openai_api_key=key) for key in keys])
    assert out == f"Agent runner instance: {'*** *** ***' if printed == 'masked' else printed}\n"


@dataclasses.dataclass
class Raising:
    name: str = "raising"

    def __getattribute__(self, name):
        if name == "name":
            raise LookupError("no reading")
        return object.__getattribute__(self, name)


@pytest.mark.parametrize("value", [Raising(), Colour, types.MappingProxyType(
    collections.defaultdict(int))], ids=["field-that-raises", "enum-class", "proxy-of-subclass"])
def test_a_record_that_cannot_be_read_declares_nothing(create_sql_agent, capsys, value):
    out = printed_line(create_sql_agent, capsys, Shown(f"k={KEY!r}"),
                       model=Field(held=value, other=SecretModel(openai_api_key=KEY)))
    assert out == "Agent runner instance: k='***'\n"

