"""The benchmark's pure-Python reference: the two classes as a user would
write them by hand, with the same behaviour on the paths that are measured.
The benchmark sets SQLDatabase and create_sql_agent here to its doubles.
The module's own rendering in Python, line for line with its tracebacks, is
its listing, orvantide/base."""
from urllib.parse import quote

from langchain_core._api.deprecation import suppress_langchain_deprecation_warning

from orvantide import AgentType

SQLDatabase = None
create_sql_agent = None


class DatabaseConnector:
    def __init__(self, db_user=None, db_password=None, db_host=None, db_name=None):
        self.db_user = db_user
        self.db_password = db_password
        self.db_host = db_host
        self.db_name = db_name
        self.db = None
        self.connection_status = {"connected": False, "message": None}

    def _missing(self):
        return (None == self.db_user or None == self.db_password  # noqa: E711
                or None == self.db_host or None == self.db_name)  # noqa: E711

    def _uri(self):
        return (f"mysql+pymysql://{quote(format(self.db_user), safe='')}"
                f":{quote(format(self.db_password), safe='')}"
                f"@{format(self.db_host).replace('/', '%2F').replace('?', '%3F')}"
                f"/{format(self.db_name).replace('?', '%3F')}")

    def _reported_missing(self):
        if self._missing():
            self.connection_status["message"] = "All database credentials must be provided"
            return True
        return False

    def connect(self):
        if self._reported_missing():
            return self.connection_status
        try:
            self.db = SQLDatabase.from_uri(self._uri())
            self.connection_status["connected"] = True
            self.connection_status["message"] = "Connection successful"
        except Exception as e:
            self.connection_status["message"] = str(e)
        return self.connection_status

    def getdbinstance(self):
        if self._reported_missing():
            return self.connection_status
        try:
            self.db = SQLDatabase.from_uri(self._uri())
        except Exception as e:
            self.connection_status["message"] = str(e)
        return self.db


class AgentRunner:
    def __init__(self, llm, toolkit, verbose=True, agent_type=AgentType.ZERO_SHOT_REACT_DESCRIPTION):
        self.llm = llm
        self.toolkit = toolkit
        self.verbose = verbose
        self.agent_type = agent_type
        self.agent_runner = None
        self.error = None
        try:
            self.agent_runner = create_sql_agent(llm=self.llm, toolkit=self.toolkit,
                                                 verbose=self.verbose, agent_type=self.agent_type)
            if self.agent_runner is not None:
                print("Agent runner instance:", self.agent_runner)
            else:
                print("Error occurred during initialization.")
        except Exception as e:
            self.error = e
            print("Error occurred:", e)

    def run(self, query):
        if self.agent_runner:
            # LangChain's deprecation of the agent's run is the class's
            # business, not its caller's.
            with suppress_langchain_deprecation_warning():
                return self.agent_runner.run(query)
        print("Agent runner is not initialized.")
        return None
