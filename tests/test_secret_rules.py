"""The three rules of what a printed line hides, case by case: names in
every style, values that are plainly settings and stay readable, provider
formats wherever they stand, and URL passwords as SQLAlchemy reads them;
then every model class LangChain ships, filled with secrets."""
import importlib
import json
import random
import re
import string
import typing

import pytest

import orvantide
from doubles import Field, SecretModel, Shown
from langchain_line import LANGCHAIN_1
from listed import ROOT

A = orvantide.AgentRunner
RANDOM = random.Random(43)


@pytest.fixture(autouse=True)
def keys_of_the_test(request):
    """Each test draws the same keys whatever ran before it."""
    RANDOM.seed(request.node.nodeid)


def random_key(length=32, alphabet=string.ascii_letters + string.digits):
    return "".join(RANDOM.choice(alphabet) for _ in range(length))


def printed(create_sql_agent, capsys, shown, model="m", toolkit="t"):
    """The line AgentRunner prints for an agent whose text is `shown`."""
    create_sql_agent.plan(Shown(shown))
    A(model, toolkit)
    return capsys.readouterr().out


# -- names -----------------------------------------------------------------------

# Names a user's own model wrapper may keep a key under, in every style.
CREDENTIAL_NAMES = [
    "openai_key", "groq_key", "hf_key", "anthropic_key", "llm_key", "key", "pwd", "db_pass",
    "pgpassword", "mysql_pwd", "apitoken", "accesstoken", "authtoken", "bearer", "jwt", "sig",
    "connection_string", "conn_str", "encryption_key", "license_key", "consumer_key", "app_key",
    "ssh_key", "passcode", "creds", "pat", "client_key", "session_key", "master_key",
    "signing_key", "access_key", "passphrase", "api-key", "apiKey", "API_KEY", "X-Api-Token",
    "x.auth.token", "ClientSecret", "refresh_tokens", "dsn", "signature", "private_key",
    "secretKey", "Cookie", "credentials", "db-password", "session.token", "AccessKeys",
]


@pytest.mark.parametrize("name", CREDENTIAL_NAMES)
def test_a_key_under_any_credential_name_is_hidden_wherever_it_stands(create_sql_agent, capsys,
                                                                      name):
    # The field holds a plain str, declared by nothing: the name says it.
    key = random_key()
    out = printed(create_sql_agent, capsys,
                  f"Wrapper({name}={key!r}) base_url='https://gw.example.com/{key}/v1'",
                  model=Field(**{name: key}))
    assert key not in out, out
    assert f"{name}='***'" in out


@pytest.mark.parametrize("name", ["password", "pwd", "passwd", "passphrase", "passcode",
                                  "db_password", "MYSQL_PWD"])
def test_any_password_is_hidden_whatever_its_shape(create_sql_agent, capsys, name):
    # A password has no shape of its own: a word is one too.
    out = printed(create_sql_agent, capsys, f"{name}='letmein'", model=Field(**{name: "letmein"}))
    assert out == f"Agent runner instance: {name}='***'\n"


# Values under credential-looking names that are plainly settings.
SETTINGS = [
    ("auth_type", "bearer"), ("token_url", "https://login.example.com/oauth2/token"),
    ("api_key_env", "OPENAI_API_KEY"), ("credentials_profile_name", "default"),
    ("password_env", "DB_PASSWORD"), ("token_type", "Bearer"), ("auth_method", "oauth2"),
    ("secret_name", "prod-db"), ("api_key_header", "X-Api-Key"), ("input_key", "input"),
    ("output_key", "output"), ("key_column", "customer_id"), ("auth_url",
                                                             "http://localhost:8080/auth"),
    ("tokens_per_minute", "90000"), ("credentials_path", "/etc/app/credentials.json"),
    ("token_limit", "4096"), ("api_key", ""), ("api_key", "None"), ("secret", "***"),
    ("cookie_policy", "strict"), ("signature_version", "2024-06-01"),
]


@pytest.mark.parametrize("name, value", SETTINGS, ids=[f"{n}={v}" for n, v in SETTINGS])
def test_a_setting_under_a_credential_name_stays_readable(create_sql_agent, capsys, name, value):
    shown = f"Model({name}={value!r}) then {value} again"
    out = printed(create_sql_agent, capsys, shown, model=Field(**{name: value}))
    assert out == f"Agent runner instance: {shown}\n"


def test_stop_words_stay_readable_and_hide_nothing_of_the_prompt(create_sql_agent, capsys):
    shown = ("stop_tokens=['Observation:'] stop=['\\nObservation:'] "
             "prompt='Observation: the result of the action'")
    out = printed(create_sql_agent, capsys, shown,
                  model=Field(stop_tokens=["Observation:"], stop=["\nObservation:"]))
    assert out == f"Agent runner instance: {shown}\n"


def test_tokens_that_a_name_counts_are_no_credentials(create_sql_agent, capsys):
    # A stop token looks random enough to be a key; under "stop_tokens" it
    # is none, and stays wherever the line shows it.
    shown = "stop_tokens=['<|endoftext|>'] and the prompt ends with <|endoftext|>"
    out = printed(create_sql_agent, capsys, shown, model=Field(stop_tokens=["<|endoftext|>"]))
    assert out == f"Agent runner instance: {shown}\n"


def test_a_value_masked_by_its_name_alone_is_hidden_only_there(create_sql_agent, capsys):
    # A shaped value the line shows under a name, but that no object holds:
    # elsewhere the same text is left as it is.
    shown = "token='Zx81-kq0P-aa7W' and the order id Zx81-kq0P-aa7W"
    out = printed(create_sql_agent, capsys, shown)
    assert out == "Agent runner instance: token='***' and the order id Zx81-kq0P-aa7W\n"


# How a line shows a value under a name: as a repr, a dict, JSON, JSON inside
# a repr, a header, a query, a tuple of a header list.
NAMED_FORMS = [
    ("field", "Model(api_key={key!r})"),
    ("dict", "{{'api_key': {key!r}}}"),
    ("json", '{{"api_key": "{key}"}}'),
    ("json-in-json", '{{"body": "{{\\"api_key\\": \\"{key}\\"}}"}}'),
    ("json-in-repr", "{json_repr}"),
    ("header", "X-Api-Key: {key}"),
    ("header-b", "X-Api-Key: b{key}"),
    ("query", "https://api.example.com/v1?model=m&api_key={key}&x=1"),
    ("unquoted", "api_key={key} temperature=0"),
    ("header-tuples", "[('Content-Type', 'json'), ('X-Api-Key', {key!r})]"),
    ("bytes", "Model(token=b{key!r})"),
]


@pytest.mark.parametrize("form", [form for _, form in NAMED_FORMS],
                         ids=[case for case, _ in NAMED_FORMS])
def test_a_named_value_is_hidden_in_every_form_a_line_shows_it(create_sql_agent, capsys, form):
    key = random_key(24)
    shown = form.format(key=key, json_repr=repr(json.dumps({"api_key": key})))
    out = printed(create_sql_agent, capsys, shown)
    assert key not in out, out


# -- formats ----------------------------------------------------------------------

TOKENS = {
    "openai-project": "sk-proj-" + random_key(48, string.ascii_letters + string.digits + "_-"),
    "openai": "sk-" + random_key(48),
    "anthropic": "sk-ant-api03-" + random_key(40, string.ascii_letters + string.digits + "_-"),
    "github": "ghp_" + random_key(36),
    "github-fine-grained": "github_pat_" + random_key(22) + "_" + random_key(59),
    "gitlab": "glpat-" + random_key(20),
    "slack-bot": "xoxb-" + "-".join(random_key(12, string.digits) for _ in range(2)) + "-" +
                 random_key(24),
    "aws-access-key-id": "AKIA" + random_key(16, string.ascii_uppercase + string.digits),
    "google-api-key": "AIza" + random_key(35, string.ascii_letters + string.digits + "_-"),
    "hugging-face": "hf_" + random_key(34),
    "stripe": "sk_live_" + random_key(24),
    "jwt": "eyJhbGciOiJIUzI1NiJ9." + "eyJzdWIiOiIxMjM0NTY3ODkwIn0." + random_key(43),
}


@pytest.mark.parametrize("token", TOKENS.values(), ids=TOKENS.keys())
@pytest.mark.parametrize("place", [
    "model_kwargs={{'extra_headers': {{'X-Gateway': {token!r}}}}}",
    "note: {token} was used",
    "[('X-Gateway', {token!r})]",
    '{{"gateway": "{token}"}}',
], ids=["gateway-header", "running-text", "header-tuples", "json"])
def test_a_provider_token_is_hidden_under_any_name_or_none(create_sql_agent, capsys, token,
                                                           place):
    out = printed(create_sql_agent, capsys, place.format(token=token))
    assert token not in out and token[-12:] not in out, out


@pytest.mark.parametrize("shown, hidden", [
    ("Authorization: Bearer {key}", "Authorization: Bearer ***"),
    ("headers={{'authorization': 'bearer {key}'}}", "headers={{'authorization': 'bearer ***'}}"),
    ("curl -H 'Authorization: Basic {key}=='", "curl -H 'Authorization: Basic ***'"),
    ("the Bearer of bad news", "the Bearer of bad news"),
    ("Basic authentication is off", "Basic authentication is off"),
], ids=["header", "lower-case", "basic", "prose", "prose-basic"])
def test_the_credentials_of_an_authentication_scheme_are_hidden(create_sql_agent, capsys, shown,
                                                                hidden):
    key = random_key(30)
    out = printed(create_sql_agent, capsys, shown.format(key=key))
    assert out == f"Agent runner instance: {hidden.format(key=key)}\n"


def test_a_private_key_block_is_hidden_whole(create_sql_agent, capsys):
    body = "\\n".join(random_key(64, string.ascii_letters + string.digits + "+/") for _ in range(3))
    block = f"-----BEGIN RSA PRIVATE KEY-----\\n{body}\\n-----END RSA PRIVATE KEY-----"
    out = printed(create_sql_agent, capsys, f"ssh_config={{'identity': '{block}'}} done")
    assert out == "Agent runner instance: ssh_config={'identity': '***'} done\n"
    cut = printed(create_sql_agent, capsys, f"key: -----BEGIN PRIVATE KEY-----\\n{body}")
    assert body[:20] not in cut and cut.endswith("***\n")


# -- URL passwords ------------------------------------------------------------------

# Passwords SQLAlchemy reads from a URL as they are, unencoded.
UNENCODED = ["pa/ss99secret", "pa#ss99secret", "pa?ss99secret", "pa,ss99secret",
             "pa(ss)99secret", "it's99secret", "pa{ss}99secret", "pa ss99secret",
             "pa:ss99secret", "pa@ss99secret"]


@pytest.mark.real_dependencies
@pytest.mark.parametrize("password", UNENCODED)
@pytest.mark.parametrize("how", ["repr", "str", "json"])
def test_a_url_password_ends_where_sqlalchemy_ends_it(create_sql_agent, capsys, password, how):
    from sqlalchemy.engine import make_url
    url = f"mysql+pymysql://app:{password}@db/shop"
    read = make_url(url).password
    assert password.startswith(read)  # SQLAlchemy's own reading of it
    shown = {"repr": repr(url), "str": f"sql_tool uses {url} now",
             "json": json.dumps({"url": url})}[how]
    out = printed(create_sql_agent, capsys, shown)
    assert "99secret" not in out and "mysql+pymysql://app:***@" in out, out


@pytest.mark.parametrize("shown, hidden", [
    ("%2F%2Fbob:hunter2@h%2Fdb", "%2F%2Fbob:***@h%2Fdb"),
    ("%2f%2fbob:hunter2@h%2fdb", "%2f%2fbob:***@h%2fdb"),
    ("next=mysql%3A%2F%2Fbob%3Ahunter2%40db%2Fshop", "next=mysql%3A%2F%2Fbob%3A***%40db%2Fshop"),
    ("redis://:hunter2@cache:6379/0", "redis://:***@cache:6379/0"),
    ("amqp://guest:gu3st@rabbit//", "amqp://guest:***@rabbit//"),
    ("'http://localhost:8000/v1', 'bob@example.com'",
     "'http://localhost:8000/v1', 'bob@example.com'"),
], ids=["escaped", "escaped-lower-case", "escaped-whole", "no-user", "amqp", "two-strings"])
def test_url_passwords_in_every_scheme_and_escape(create_sql_agent, capsys, shown, hidden):
    assert printed(create_sql_agent, capsys, shown) == f"Agent runner instance: {hidden}\n"


# -- what the walk finds, and its bounds ---------------------------------------------

def test_a_key_of_the_model_is_found_before_a_large_toolkit(create_sql_agent, capsys):
    # A toolkit of 10^5 few-shot examples, and the model's key inside a
    # gateway URL, where no credential's name shows.
    key = random_key()
    toolkit = Field(examples=[{"input": f"question {i}", "query": "SELECT 1"}
                              for i in range(100_000)])
    out = printed(create_sql_agent, capsys, f"base_url='https://gw.example.com/{key}/v1'",
                  model=SecretModel(openai_api_key=key), toolkit=toolkit)
    assert key not in out


@pytest.mark.real_dependencies
def test_a_key_beside_many_documents_is_found(create_sql_agent, capsys):
    from langchain_core.documents import Document
    key = random_key()
    toolkit = Field(docs=[Document(page_content=f"row {i}", metadata={"i": i})
                          for i in range(40_000)])
    out = printed(create_sql_agent, capsys, f"gateway={key}",
                  model=SecretModel(openai_api_key=key), toolkit=toolkit)
    assert out == "Agent runner instance: gateway=***\n"


def test_an_object_reached_deep_and_shallow_is_entered_where_it_is_shallow(create_sql_agent,
                                                                          capsys):
    # 98 levels down, the holder's own fields lie at the walk's last depth.
    levels = 98
    key = random_key()
    holder = Field(llm=SecretModel(openai_api_key=key))  # the key one level below it
    deep = holder
    for _ in range(levels):
        deep = Field(inner=deep)
    # Met first deep down (the deep path comes first), then near the top.
    model = Field(near=Field(inner=holder), deep=deep)
    out = printed(create_sql_agent, capsys, f"k={key}", model=model)
    assert out == "Agent runner instance: k=***\n"


# -- every model class LangChain ships ---------------------------------------------

# The words of a name that the test counts as naming a credential: written
# here on their own, so that a word the module's table loses shows up.
COUNTED = {"key", "keys", "token", "tokens", "secret", "secrets", "password", "passwd", "pwd",
           "passphrase", "auth", "authorization", "credential", "credentials", "creds", "cookie",
           "bearer", "jwt", "sig", "signature", "dsn", "pat", "apikey", "accesstoken",
           "authtoken", "apitoken"}
NOT_COUNTED = {"max_tokens", "max_new_tokens", "stop_tokens", "num_tokens", "input_key",
               "output_key"}


def counted_name(name):
    if name in NOT_COUNTED or name.endswith("_tokens") and not name.endswith("api_tokens"):
        return False
    words = re.split(r"[_\-.]|(?<=[a-z0-9])(?=[A-Z])", name)
    return any(word.lower() in COUNTED or word.lower().endswith(("password", "secret"))
               for word in words)


def takes_text(annotation):
    """Whether a field of `annotation` may hold a str or a SecretStr."""
    import pydantic
    if annotation in (str, typing.Any, pydantic.SecretStr):
        return True
    return any(takes_text(arg) for arg in typing.get_args(annotation))


def langchain_model_classes():
    """(module, name, class) of every model class the three packages list."""
    from langchain_core.language_models import BaseLanguageModel
    found = []
    for module_name in ("langchain_community.llms", "langchain_community.chat_models",
                        "langchain_openai"):
        module = importlib.import_module(module_name)
        for name in sorted(getattr(module, "__all__", [])):
            try:
                cls = getattr(module, name)
            except Exception:  # an integration whose own package is not installed
                continue
            if isinstance(cls, type) and issubclass(cls, BaseLanguageModel) and \
                    hasattr(cls, "model_construct"):
                found.append((module_name, name, cls))
    return found


def secret_fields(cls):
    """The fields of `cls` to fill: declared secret, of SecretStr type, or
    named for a credential, that may hold text."""
    import pydantic
    try:
        declared = set(cls.model_construct().lc_secrets)
    except Exception:
        declared = set()
    fields = {}
    for name, info in cls.model_fields.items():
        if not takes_text(info.annotation):
            continue
        secret_typed = "SecretStr" in repr(info.annotation)
        if name in declared or secret_typed or counted_name(name) or (
                info.alias and counted_name(info.alias)):
            fields[name] = pydantic.SecretStr if secret_typed else str
    return fields


@pytest.mark.real_dependencies
@pytest.mark.skipif(not LANGCHAIN_1, reason="over LangChain 1.x's classes")
def test_no_secret_of_any_langchain_model_class_shows(create_sql_agent, capsys, record_property):
    import pydantic
    shown, classes, filled = [], 0, 0
    for module_name, name, cls in langchain_model_classes():
        fields = secret_fields(cls)
        if not fields:
            continue
        values = {field: random_key() for field in fields}
        try:
            model = cls.model_construct(**{
                field: pydantic.SecretStr(values[field]) if kind is pydantic.SecretStr else
                values[field] for field, kind in fields.items()})
            line = repr(model)
        except Exception:
            continue
        classes += 1
        filled += len(fields)
        # The line shows the model's repr and each value bare, as an agent's
        # tool or an error text may.
        create_sql_agent.plan(Shown(f"{line} | {' '.join(values.values())}"))
        A(model, "toolkit")
        out = capsys.readouterr().out
        shown += [f"{module_name}.{name}.{field}" for field, value in values.items()
                  if value in out]
    record_property("classes", classes)
    record_property("fields", filled)
    print(f"{classes} classes, {filled} fields")
    assert classes > 50 and not shown, shown


# -- what the README says of the rules ------------------------------------------------

def readme_section():
    return (ROOT / "docs" / "secrets.md").read_text()


def test_every_word_the_readme_names_is_a_credentials_name(create_sql_agent, capsys):
    paragraph = readme_section().partition("A name is a credential's when")[2].partition(
        "`tokens` after")[0]
    words, stems, joined = re.split(r"; a word that ends in|; one of those words after",
                                    paragraph)[:3]
    names = [f"my_{word}" for word in re.findall(r"`([a-z]+)`", words)]
    names += [f"pg{stem}" for stem in re.findall(r"`([a-z]+)`", stems)]
    names += [f"{prefix}token" for prefix in re.findall(r"`([a-z]+)`", joined.partition("(")[0])]
    assert len(names) > 40
    shown = []
    for name in names:
        value = f"{name}-Xq7Tz9Lw"
        out = printed(create_sql_agent, capsys, f"{name}={value!r}", model=Field(**{name: value}))
        if value in out:
            shown.append(name)
    assert not shown


def test_the_settings_the_readme_says_stay_readable_do(create_sql_agent, capsys):
    paragraph = readme_section().partition("\nSo ")[2].partition("stay as they are")[0]
    settings = re.findall(r"`(\w+=\S+?)`", paragraph)
    assert len(settings) == 5
    for setting in settings:
        assert printed(create_sql_agent, capsys, setting) == f"Agent runner instance: {setting}\n"


def test_the_withheld_line_is_the_readmes(create_sql_agent, capsys):
    line = re.search(r"^    (Agent runner instance: <.*>)$", readme_section(), re.M)[1]
    deep = SecretModel(openai_api_key="sk-deep-0123456789")
    for _ in range(120):
        deep = Field(inner=deep)
    assert printed(create_sql_agent, capsys, "x", model=deep) == line + "\n"


# Lines that hold one thing to mask and nothing else a rule starts on: what
# the first, cheap pass over a line must not pass over.
LONE_SECRETS = [
    ("api_key=Zq7Xw9Lk2Mn4Tt", "api_key=***"),
    ("token: Zq7Xw9Lk2Mn4Tt", "token: ***"),
    ("('token', 'Zq7Xw9Lk2Mn4Tt')", "('token', '***')"),
    ("ghp_" + "Zq7Xw9Lk2M" * 4, "***"),
    ("see AKIA" + "Q7XW9LK2MN4TT8RP", "see ***"),
    ("a Bearer Zq7Xw9Lk2Mn4Tt", "a Bearer ***"),
    ("//u:Zq7Xw9Lk2Mn4Tt@h", "//u:***@h"),
    ("next%3Dhttps%3A%2F%2Fu%3AZq7Xw9Lk2Mn4Tt%40h", "next%3Dhttps%3A%2F%2Fu%3A***%40h"),
    ("-----BEGIN PRIVATE KEY-----Zq7Xw9Lk2Mn4Tt-----END PRIVATE KEY-----", "***"),
]


@pytest.mark.parametrize("shown, hidden", LONE_SECRETS, ids=[h for _, h in LONE_SECRETS])
def test_a_line_with_one_secret_alone_is_masked(create_sql_agent, capsys, shown, hidden):
    # The agent is the text itself, which holds nothing to walk, as are the
    # model and the toolkit: the line alone decides.
    create_sql_agent.plan(shown)
    A("m", "t")
    assert capsys.readouterr().out == f"Agent runner instance: {hidden}\n"


def test_what_is_too_long_to_look_at_is_masked_not_shown(create_sql_agent, capsys):
    # A password, a user and a name longer than any limit the rules keep.
    password, user = random_key(2000), "u" * 300
    name = "x_" * 40 + "api_key"
    key = random_key(30)
    shown = f"url='mysql://{user}:{password}@db/x' {name}={key!r}"
    out = printed(create_sql_agent, capsys, shown, model=Field(**{name: key}))
    assert password not in out and password[:40] not in out and key not in out, out[:200]
    # The line alone, with nothing declared: the name is read by its last words.
    alone = printed(create_sql_agent, capsys, f"{name}={key!r}")
    assert alone == f"Agent runner instance: {name}='***'\n"
