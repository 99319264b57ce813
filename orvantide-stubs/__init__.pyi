# Types of the orvantide extension module, for type checkers. Installed as
# the stub package orvantide-stubs, which mypy and pyright find next to the
# compiled module.
import os as os
from typing import Any, TypedDict

import pymysql as pymysql
from langchain.agents import *  # the module takes in every name langchain.agents offers
from langchain.agents import AgentExecutor as AgentExecutor
from langchain.agents import create_sql_agent as create_sql_agent
from langchain.agents.agent_toolkits import SQLDatabaseToolkit as SQLDatabaseToolkit
from langchain.agents.agent_types import AgentType as AgentType
from langchain.chat_models import ChatOpenAI as ChatOpenAI
from langchain.llms import OpenAI as OpenAI
from langchain.sql_database import SQLDatabase as SQLDatabase
from sqlalchemy import create_engine as create_engine

class ConnectionStatus(TypedDict):
    """The connection-status record: a plain dict with these two items."""

    connected: bool
    message: str | None

class DatabaseConnector:
    # A credential may be any value: its format() text goes into the URI,
    # and it counts as missing when it equals None.
    db_user: Any
    db_password: Any
    db_host: Any
    db_name: Any
    db: SQLDatabase | None
    connection_status: ConnectionStatus
    def __init__(
        self,
        db_user: Any = None,
        db_password: Any = None,
        db_host: Any = None,
        db_name: Any = None,
    ) -> None: ...
    def connect(self) -> ConnectionStatus: ...
    # The record when a credential is missing, otherwise the database (None
    # when none was ever opened).
    def getdbinstance(self) -> SQLDatabase | ConnectionStatus | None: ...

class AgentRunner:
    llm: Any
    toolkit: Any
    verbose: bool
    agent_type: AgentType
    agent_runner: AgentExecutor | None
    error: Exception | None
    def __init__(
        self,
        llm: Any,
        toolkit: Any,
        verbose: bool = True,
        agent_type: AgentType = ...,
    ) -> None: ...
    # The agent's answer, or None when there is no agent.
    def run(self, query: Any) -> Any: ...
