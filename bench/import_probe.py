"""Prints how long `import orvantide` takes once everything it imports has
been imported: the module's own import work, in milliseconds."""
import time
import warnings

warnings.simplefilter("ignore")

# The module's own import statements, run first in a namespace of their own.
exec(
    "from langchain.agents import create_sql_agent\n"
    "from langchain.agents.agent_toolkits import SQLDatabaseToolkit\n"
    "from langchain.sql_database import SQLDatabase\n"
    "from langchain.llms.openai import OpenAI\n"
    "from langchain.agents import AgentExecutor\n"
    "from langchain.agents.agent_types import AgentType\n"
    "from langchain.chat_models import ChatOpenAI\n"
    "from sqlalchemy import create_engine\n"
    "import os\n"
    "from langchain.agents import *\n"
    "from langchain.llms import OpenAI\n"
    "from langchain.sql_database import SQLDatabase\n"
    "import pymysql\n",
    {},
)

start = time.perf_counter()
import orvantide  # noqa: E402,F401

print((time.perf_counter() - start) * 1e3)
