"""The whole road: a question goes through AgentRunner and a real LangChain
SQL agent, whose model is the real OpenAI client talking to the loopback
server, and whose toolkit queries MariaDB as a read-only user."""
import threading
import time

import openai
import pytest
from langchain_core.messages import HumanMessage

import orvantide
from entries import module_entries
from langchain_line import LANGCHAIN_1
from listed import LINE, RUN
from loopback_model import QUERY, STAND_IN, LoopbackModel, question_and_steps

A = orvantide.AgentRunner
MODELS = {
    "chat": orvantide.ChatOpenAI,
    "completions": orvantide.OpenAI,
}
PATHS = {"chat": "/v1/chat/completions", "completions": "/v1/completions"}


@pytest.fixture(params=list(MODELS))
def kind(request):
    return request.param


@pytest.fixture
def database(address, passwords):
    connector = orvantide.DatabaseConnector("reader", passwords["reader"], address, "shop")
    db = connector.getdbinstance()
    assert db is not None, connector.connection_status
    yield db
    # The reader may hold 5 connections at once, and a pool keeps its own
    # open until the engine goes.
    db._engine.dispose()


@pytest.fixture
def make_model(api_key):
    """Models of the given kind served from a URL, whose own openai clients
    are closed when the test ends. A client closes its connections only when
    it is finalized, and where it is collected in a cycle (an exception and
    its traceback, say) its sockets may be finalized first and reported as
    unclosed, in whichever later test the collection happens.

    langchain-openai's models own no client to close: their HTTP client
    comes from a cache shared by the process, one per URL, which holds it
    until exit. Closing it would close it for a later model whose server
    was given the same port again."""
    models = []

    def make(kind, url, key=api_key):
        models.append(MODELS[kind](model="scripted", openai_api_key=key, openai_api_base=url,
                                   temperature=0))
        return models[-1]
    yield make
    for model in models:
        if not type(model).__module__.startswith("langchain_openai"):
            # The community models keep one of the client's resources,
            # which holds the client.
            model.client._client.close()


@pytest.fixture
def make_runner(model_server, database, api_key, make_model):
    def make(kind, key=api_key):
        llm = make_model(kind, model_server.base_url, key)
        toolkit = orvantide.SQLDatabaseToolkit(db=database, llm=llm)
        return A(llm, toolkit)
    return make


def test_agent_is_built_and_announced(kind, make_runner, api_key, capsys):
    runner = make_runner(kind)
    assert isinstance(runner.agent_runner, orvantide.AgentExecutor)
    assert runner.error is None
    out = capsys.readouterr().out
    assert out.startswith("Agent runner instance: ")
    # The community models' string form carries their API key, which the
    # printed line masks; langchain-openai's ChatOpenAI keeps it a SecretStr.
    assert api_key not in out
    assert "openai_api_key='***'" in out or "openai_api_key=SecretStr('**********')" in out


@pytest.mark.parametrize("runner_key, toolkit_key", [
    ("sk-runner-0123456789", "sk-toolkit-0123456789"),
    ("sk-it's\\a\ttab\nline-0123", 'sk-"other"-0123456789'),
], ids=["two-models", "escaped-keys"])
def test_no_key_of_any_model_is_printed(model_server, database, make_model, capsys, runner_key,
                                        toolkit_key):
    # The toolkit holds a model of its own, with another key; the agent's
    # string form shows both models.
    llm = make_model("completions", model_server.base_url, runner_key)
    toolkit_llm = make_model("completions", model_server.base_url, toolkit_key)
    runner = A(llm, orvantide.SQLDatabaseToolkit(db=database, llm=toolkit_llm))
    assert runner.error is None
    out = capsys.readouterr().out
    assert str(runner.agent_runner).count("openai_api_key=") >= 2
    for key in (runner_key, toolkit_key):
        assert key not in out and repr(key)[1:-1] not in out
    assert out.count("openai_api_key='***'") == str(runner.agent_runner).count("openai_api_key=")


@pytest.mark.parametrize("question, table, noun", [
    ("How many customers are there?", "customers", "customers"),
    ("How many order items are there?", "order_items", "order items"),
])
def test_counting_question_is_answered_from_the_database(kind, make_runner, model_server, mariadb,
                                                          question, table, noun):
    runner = make_runner(kind)
    answer = runner.run(question)
    assert answer == f"{STAND_IN} There are {mariadb.count(table)} {noun}."
    # Every turn was streamed to the model, and the question reached it as asked.
    assert [path for path, _ in model_server.requests] == [PATHS[kind]] * 3
    assert all(body["stream"] is True for _, body in model_server.requests)
    assert question in str(model_server.requests[0][1])


def test_the_answer_follows_the_data(make_runner, mariadb):
    runner = make_runner("chat")
    before = mariadb.count("products")
    mariadb.execute([("INSERT INTO products VALUES (99, 'Cable', 'accessories', 5.00)", None)],
                    database="shop")
    try:
        answer = runner.run("How many products are there?")
        assert answer == f"{STAND_IN} There are {before + 1} products."
    finally:
        mariadb.execute([("DELETE FROM products WHERE id = 99", None)], database="shop")


@pytest.mark.parametrize("question, answer", [
    ("List the products.", "The products are: [(1, 'Mechanical keyboard', 'peripherals', 89.00), "),
    ("Which tables are there?", "The tables are customers, order_items, orders, products."),
])
def test_the_stand_in_lists_whole_tables(make_runner, question, answer):
    assert make_runner("chat").run(question).startswith(f"{STAND_IN} {answer}")


# Questions a model must read in full: a condition, a comparison, an order,
# a join, a name. The stand-in answers none of them, and runs no query.
@pytest.mark.parametrize("question", [
    "How many customers live in New York?",
    "How many products cost more than 100 dollars?",
    "Which customer placed the most orders?",
    "Show me the orders of Ada Lovelace",
    "Which products cost more than $100?",
    "How many customers and orders are there?",
])
def test_the_stand_in_refuses_what_it_cannot_follow(make_runner, model_server, question):
    answer = make_runner("chat").run(question)
    assert answer.startswith(f"{STAND_IN} I cannot answer that.")
    # Two turns, listing the tables and then the refusal: no query was made.
    assert len(model_server.requests) == 2


# The kinds of agent the README says build one with the module's chat
# model, and what LangChain raises for the others.
NOT_SUPPORTED = (ValueError, "Error occurred: Agent type ")
# The older lines' ChatOpenAI is langchain-community's, whose bind_tools is
# the base class's unimplemented one.
NO_BIND_TOOLS = (NotImplementedError, "Error occurred: \n")


@pytest.mark.parametrize("agent_type, refused", [
    (orvantide.AgentType.ZERO_SHOT_REACT_DESCRIPTION, None),
    (orvantide.AgentType.OPENAI_FUNCTIONS, None),
    ("openai-tools", None),
    ("tool-calling", None if LANGCHAIN_1 else NO_BIND_TOOLS),
    (orvantide.AgentType.CONVERSATIONAL_REACT_DESCRIPTION, NOT_SUPPORTED),
])
def test_agent_types_with_a_chat_model(model_server, database, make_model, capsys, agent_type,
                                       refused):
    llm = make_model("chat", model_server.base_url)
    runner = A(llm, orvantide.SQLDatabaseToolkit(db=database, llm=llm), False, agent_type)
    out = capsys.readouterr().out
    if refused is None:
        assert isinstance(runner.agent_runner, orvantide.AgentExecutor) and runner.error is None
        assert out.startswith("Agent runner instance: ")
    else:
        error, printed = refused
        assert runner.agent_runner is None and type(runner.error) is error
        assert out.startswith(printed)


def test_verbose_false_runs_without_the_chain_trace(model_server, database, make_model, capsys):
    llm = make_model("chat", model_server.base_url)
    runner = A(llm, orvantide.SQLDatabaseToolkit(db=database, llm=llm), verbose=False)
    capsys.readouterr()
    assert runner.run("How many orders are there?") == f"{STAND_IN} There are 20 orders."
    assert capsys.readouterr().out == ""


def sleeping_script(prompt):
    """A model that asks for a statement of a minute, then answers with the
    observation it was sent."""
    _, steps = question_and_steps(prompt)
    if not steps:
        return f"I should wait.\nAction: {QUERY}\nAction Input: SELECT SLEEP(60)"
    return f"I now know the final answer.\nFinal Answer: {steps[-1][2]}"


def running_statements(mariadb, user):
    connection = mariadb.admin()
    try:
        with connection.cursor() as cursor:
            cursor.execute("SELECT INFO FROM information_schema.PROCESSLIST WHERE USER = %s "
                           "AND COMMAND = 'Query'", (user,))
            return [info for info, in cursor.fetchall()]
    finally:
        connection.close()


def test_a_runaway_statement_is_cut_by_the_server(mariadb, address, passwords, api_key, make_model,
                                                  request):
    tables = ["customers", "order_items", "orders", "products"]
    before = {table: mariadb.count(table) for table in tables}
    db = orvantide.DatabaseConnector("hasty", passwords["hasty"], address, "shop").getdbinstance()
    request.addfinalizer(db._engine.dispose)
    answers = []
    with LoopbackModel(api_key, script=sleeping_script) as server:
        llm = make_model("chat", server.base_url)
        runner = A(llm, orvantide.SQLDatabaseToolkit(db=db, llm=llm), False)
        worker = threading.Thread(target=lambda: answers.append(runner.run("Wait a minute.")))
        worker.start()
        # While the statement runs, the server answers everybody else. (The
        # agent's thread waits on the server meanwhile, so this one runs.)
        while running_statements(mariadb, "hasty") != ["SELECT SLEEP(60)"]:
            assert worker.is_alive()
            time.sleep(0.05)
        served = {table: mariadb.count(table) for table in tables}
        worker.join()
    # The statement asked for 60 s; the server cut it at the user's 2 s (as
    # its error says), and the agent got the error as the query's
    # observation.
    [answer] = answers
    assert answer.startswith("Error: (pymysql.err.OperationalError) (1969, 'Query execution was "
                             "interrupted (max_statement_time exceeded)')")
    assert served == before == {table: mariadb.count(table) for table in tables}
    assert running_statements(mariadb, "hasty") == []


def test_drop_table_is_refused_by_the_server(kind, make_runner, mariadb):
    before = mariadb.count("orders")
    runner = make_runner(kind)
    answer = runner.run("Drop the orders table.")
    assert "DROP command denied to user 'reader'" in answer
    assert mariadb.count("orders") == before


def test_a_refused_key_escapes_run(kind, make_runner):
    runner = make_runner(kind, key="sk-wrong")
    with pytest.raises(openai.AuthenticationError) as caught:
        runner.run("How many customers are there?")
    assert module_entries(caught.value) == [(RUN, LINE.run_agent)]
    # The next question is tried again with the same agent.
    with pytest.raises(openai.AuthenticationError):
        runner.run("How many customers are there?")


def test_the_model_answers_without_streaming_too(kind, model_server, make_model):
    llm = make_model(kind, model_server.base_url)
    prompt = "\nQuestion: Which tables are there?\nThought:"
    result = llm.generate([[HumanMessage(content=prompt)]] if kind == "chat" else [prompt])
    assert "Action: sql_db_list_tables" in result.generations[0][0].text
    [(_, body)] = model_server.requests
    assert "stream" not in body or body["stream"] is False
    usage = result.llm_output["token_usage"]
    assert usage["total_tokens"] == usage["prompt_tokens"] + usage["completion_tokens"] > 0
