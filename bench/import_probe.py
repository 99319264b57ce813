"""Prints how long `import orvantide` takes once everything it imports has
been imported: the module's own import work, in milliseconds."""
import importlib.util
import time
import warnings

warnings.simplefilter("ignore")

# The module's own import statements, run first in a namespace of their own,
# from where the installed LangChain line keeps them.
CLASSIC = importlib.util.find_spec("langchain_classic") is not None
LANGCHAIN = "langchain_classic" if CLASSIC else "langchain"
CHAT_MODELS = "langchain_openai" if CLASSIC else "langchain.chat_models"
exec(
    f"from {LANGCHAIN}.agents import create_sql_agent\n"
    f"from {LANGCHAIN}.agents.agent_toolkits import SQLDatabaseToolkit\n"
    f"from {LANGCHAIN}.sql_database import SQLDatabase\n"
    f"from {LANGCHAIN}.llms.openai import OpenAI\n"
    f"from {LANGCHAIN}.agents import AgentExecutor\n"
    f"from {LANGCHAIN}.agents.agent_types import AgentType\n"
    f"from {CHAT_MODELS} import ChatOpenAI\n"
    "from sqlalchemy import create_engine\n"
    "import os\n"
    f"from {LANGCHAIN}.agents import *\n"
    f"from {LANGCHAIN}.llms import OpenAI\n"
    f"from {LANGCHAIN}.sql_database import SQLDatabase\n"
    "import pymysql\n",
    {},
)

start = time.perf_counter()
import orvantide  # noqa: E402,F401

print((time.perf_counter() - start) * 1e3)
