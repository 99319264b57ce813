# Types of the orvantide extension module, for type checkers. Installed as
# the stub package orvantide-stubs, which mypy and pyright find next to the
# compiled module.
#
# A stub cannot ask which LangChain line is installed, so each re-exported
# name is imported from a path that holds the module's own value:
# - langchain-community's, where every line's module values live;
# - AgentType and AgentExecutor as langchain-community's create_sql_agent
#   imports them for its own annotations: langchain_classic's on the 1.x
#   line, langchain's on the older ones;
# - ChatOpenAI and the rest of langchain.agents from the 1.x line's paths.
#   On the older lines these modules are missing (the checkers then take
#   ChatOpenAI to be of any type, and see no other langchain.agents names).
import os as os
from typing import Any, Literal, TypeAlias, TypedDict

# PyMySQL ships no types; where types-PyMySQL is installed the ignore is unused.
import pymysql as pymysql  # type: ignore[import-untyped, unused-ignore]
# The module takes in every name langchain.agents offers. Missing on the
# older lines, where the ignores below are used; on the 1.x line they are not.
from langchain_classic.agents import *  # type: ignore[import-not-found, unused-ignore]
# Taken where the module's value lives, which does not re-export them by name.
from langchain_community.agent_toolkits.sql.base import (  # type: ignore[attr-defined, unused-ignore]
    AgentExecutor as _AgentExecutor,
    AgentType as _AgentType,
)
from langchain_community.agent_toolkits.sql.base import create_sql_agent as create_sql_agent
from langchain_community.agent_toolkits.sql.toolkit import SQLDatabaseToolkit as SQLDatabaseToolkit
from langchain_community.llms.openai import OpenAI as OpenAI
from langchain_community.utilities.sql_database import SQLDatabase as SQLDatabase
from langchain_openai import ChatOpenAI as ChatOpenAI  # type: ignore[import-not-found, unused-ignore]
from sqlalchemy import create_engine as create_engine

# Aliases, not re-exports: pyright would report a program's import of a
# name that langchain-community imports for its annotations alone as
# private, and the star import above binds these names too (on the 1.x line
# to the same classes), which the checkers resolve each in its own way. This
# file's annotations name the private imports for the same reason.
AgentExecutor: TypeAlias = _AgentExecutor  # type: ignore[no-redef, unused-ignore]
AgentType: TypeAlias = _AgentType  # type: ignore[no-redef, unused-ignore]

class ConnectionStatus(TypedDict):
    """The connection-status record: a plain dict with these two items.
    Only a type: import it under `if TYPE_CHECKING:`."""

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

# What create_sql_agent takes as its agent type.
_AgentTypeArgument: TypeAlias = _AgentType | Literal["openai-tools", "tool-calling"] | None

class AgentRunner:
    llm: Any
    toolkit: Any
    verbose: bool
    agent_type: _AgentTypeArgument
    agent_runner: _AgentExecutor | None
    error: Exception | None
    def __init__(
        self,
        llm: Any,
        toolkit: Any,
        verbose: bool = True,
        agent_type: _AgentTypeArgument = ...,
    ) -> None: ...
    # The agent's answer as its run() returns it (LangChain types it Any), or
    # None when there is no agent.
    def run(self, query: Any) -> Any: ...
