// The table from which the module's strings are built at the first import.
#include "names.hpp"

namespace orvantide {

Names names;

namespace {

struct NameEntry {
    PyObject** slot;
    const char* text;
    bool interned;
};

const NameEntry name_table[] = {
    {&names.self, "self", true},
    {&names.db_user, "db_user", true},
    {&names.db_password, "db_password", true},
    {&names.db_host, "db_host", true},
    {&names.db_name, "db_name", true},
    {&names.e, "e", true},
    {&names.llm, "llm", true},
    {&names.toolkit, "toolkit", true},
    {&names.verbose, "verbose", true},
    {&names.agent_type, "agent_type", true},
    {&names.query, "query", true},

    {&names.db, "db", true},
    {&names.connection_status, "connection_status", true},
    {&names.connected, "connected", true},
    {&names.message, "message", true},
    {&names.agent_runner, "agent_runner", true},
    {&names.error, "error", true},
    {&names.run, "run", true},
    {&names.from_uri, "from_uri", true},
    {&names.lc_secrets, "lc_secrets", true},
    {&names.get_secret_value, "get_secret_value", true},
    {&names.pydantic_fields, "__pydantic_fields__", true},
    {&names.fields_dunder, "__fields__", true},

    {&names.init, "__init__", true},
    {&names.connect, "connect", true},
    {&names.getdbinstance, "getdbinstance", true},
    {&names.DatabaseConnector, "DatabaseConnector", true},
    {&names.AgentRunner, "AgentRunner", true},
    {&names.connector_init_qualname, "DatabaseConnector.__init__", false},
    {&names.connect_qualname, "DatabaseConnector.connect", false},
    {&names.getdbinstance_qualname, "DatabaseConnector.getdbinstance", false},
    {&names.runner_init_qualname, "AgentRunner.__init__", false},
    {&names.run_qualname, "AgentRunner.run", false},

    {&names.orvantide, "orvantide", true},
    {&names.module_dunder, "__module__", true},
    {&names.qualname_dunder, "__qualname__", true},
    {&names.all_dunder, "__all__", true},
    {&names.dict_dunder, "__dict__", true},
    {&names.spec_dunder, "__spec__", true},
    {&names.initializing, "_initializing", true},
    {&names.test_dunder, "__test__", true},
    {&names.print, "print", true},

    {&names.create_sql_agent, "create_sql_agent", true},
    {&names.SQLDatabaseToolkit, "SQLDatabaseToolkit", true},
    {&names.SQLDatabase, "SQLDatabase", true},
    {&names.OpenAI, "OpenAI", true},
    {&names.AgentExecutor, "AgentExecutor", true},
    {&names.AgentType, "AgentType", true},
    {&names.ChatOpenAI, "ChatOpenAI", true},
    {&names.create_engine, "create_engine", true},
    {&names.os, "os", true},
    {&names.pymysql, "pymysql", true},
    {&names.ZERO_SHOT_REACT_DESCRIPTION, "ZERO_SHOT_REACT_DESCRIPTION", true},
    {&names.star, "*", true},
    {&names.langchain_agents, "langchain.agents", true},
    {&names.langchain_agents_agent_toolkits, "langchain.agents.agent_toolkits", true},
    {&names.langchain_sql_database, "langchain.sql_database", true},
    {&names.langchain_llms_openai, "langchain.llms.openai", true},
    {&names.langchain_agents_agent_types, "langchain.agents.agent_types", true},
    {&names.langchain_chat_models, "langchain.chat_models", true},
    {&names.sqlalchemy, "sqlalchemy", true},
    {&names.langchain_llms, "langchain.llms", true},
    {&names.langchain, "langchain", true},
    {&names.langchain_classic, "langchain_classic", true},
    {&names.langchain_classic_agents, "langchain_classic.agents", true},
    {&names.langchain_classic_agents_agent_toolkits, "langchain_classic.agents.agent_toolkits", true},
    {&names.langchain_classic_sql_database, "langchain_classic.sql_database", true},
    {&names.langchain_classic_llms_openai, "langchain_classic.llms.openai", true},
    {&names.langchain_classic_agents_agent_types, "langchain_classic.agents.agent_types", true},
    {&names.langchain_openai, "langchain_openai", true},
    {&names.langchain_classic_llms, "langchain_classic.llms", true},

    {&names.importlib_util, "importlib.util", true},
    {&names.find_spec, "find_spec", true},
    {&names.warnings, "warnings", true},
    {&names.catch_warnings, "catch_warnings", true},
    {&names.enter_dunder, "__enter__", true},
    {&names.exit_dunder, "__exit__", true},
    {&names.simplefilter, "simplefilter", true},
    {&names.ignore, "ignore", true},
    {&names.add_note, "add_note", true},

    {&names.engine_attribute, "_engine", true},
    {&names.dispose, "dispose", true},
    {&names.weakref, "weakref", true},
    {&names.WeakSet, "WeakSet", true},
    {&names.WeakKeyDictionary, "WeakKeyDictionary", true},
    {&names.pop, "pop", true},
    {&names.add, "add", true},
    {&names.discard, "discard", true},
    {&names.register_at_fork, "register_at_fork", true},
    {&names.close, "close", true},
    {&names.after_in_child, "after_in_child", true},
    {&names.langchain_missing_note,
     "orvantide needs one of LangChain's release lines: the current one "
     "(pip install langchain-classic 'langchain-community>=0.4,<0.5' langchain-openai) "
     "or an older one (pip install 'langchain>=0.3,<0.4' 'langchain-community>=0.3,<0.4').",
     false},

    {&names.credentials_missing, "All database credentials must be provided", false},
    {&names.connection_successful, "Connection successful", false},
    {&names.uri_scheme, "mysql+pymysql://", false},
    {&names.colon, ":", false},
    {&names.at, "@", false},
    {&names.slash, "/", false},
    {&names.question_mark, "?", false},
    {&names.escaped_slash, "%2F", false},
    {&names.escaped_question_mark, "%3F", false},
    {&names.masked_secret, "***", false},
    {&names.quoted_masked_secret, "'***'", false},
    {&names.agent_runner_instance, "Agent runner instance:", false},
    {&names.initialization_failed, "Error occurred during initialization.", false},
    {&names.error_occurred, "Error occurred:", false},
    {&names.not_initialized, "Agent runner is not initialized.", false},
    {&names.quote, "'", false},
};

}  // namespace

int build_names() {
    for (const NameEntry& entry : name_table) {
        if (*entry.slot != nullptr) {
            continue;
        }
        *entry.slot = entry.interned ? PyUnicode_InternFromString(entry.text)
                                     : PyUnicode_FromString(entry.text);
        if (*entry.slot == nullptr) {
            return -1;
        }
    }
    return 0;
}

}  // namespace orvantide
