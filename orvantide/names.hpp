// The strings the module uses: attribute and parameter names, dictionary
// keys, import paths and the texts it stores or prints. They are built once,
// at the first import, and live for the life of the process; identifiers are
// interned so that keyword matching and attribute lookups hit by pointer.
#pragma once

#include <Python.h>

namespace orvantide {

struct Names {
    // Parameter and local names.
    PyObject* self;
    PyObject* db_user;
    PyObject* db_password;
    PyObject* db_host;
    PyObject* db_name;
    PyObject* e;
    PyObject* llm;
    PyObject* toolkit;
    PyObject* verbose;
    PyObject* agent_type;
    PyObject* query;

    // Instance attributes, record keys and attributes of outside objects.
    PyObject* db;
    PyObject* connection_status;
    PyObject* connected;
    PyObject* message;
    PyObject* agent_runner;
    PyObject* error;
    PyObject* run;
    PyObject* from_uri;
    PyObject* lc_secrets;
    PyObject* get_secret_value;
    PyObject* pydantic_fields;
    PyObject* fields_dunder;

    // Method and class names.
    PyObject* init;
    PyObject* connect;
    PyObject* getdbinstance;
    PyObject* DatabaseConnector;
    PyObject* AgentRunner;
    PyObject* connector_init_qualname;
    PyObject* connect_qualname;
    PyObject* getdbinstance_qualname;
    PyObject* runner_init_qualname;
    PyObject* run_qualname;

    // Module-level names.
    PyObject* orvantide;
    PyObject* module_dunder;
    PyObject* qualname_dunder;
    PyObject* all_dunder;
    PyObject* dict_dunder;
    PyObject* spec_dunder;
    PyObject* initializing;
    PyObject* test_dunder;
    PyObject* print;

    // Imported names and the paths they come from.
    PyObject* create_sql_agent;
    PyObject* SQLDatabaseToolkit;
    PyObject* SQLDatabase;
    PyObject* OpenAI;
    PyObject* AgentExecutor;
    PyObject* AgentType;
    PyObject* ChatOpenAI;
    PyObject* create_engine;
    PyObject* os;
    PyObject* pymysql;
    PyObject* ZERO_SHOT_REACT_DESCRIPTION;
    PyObject* star;
    PyObject* langchain_agents;
    PyObject* langchain_agents_agent_toolkits;
    PyObject* langchain_sql_database;
    PyObject* langchain_llms_openai;
    PyObject* langchain_agents_agent_types;
    PyObject* langchain_chat_models;
    PyObject* sqlalchemy;
    PyObject* langchain_llms;
    PyObject* langchain;
    PyObject* langchain_classic;
    PyObject* langchain_classic_agents;
    PyObject* langchain_classic_agents_agent_toolkits;
    PyObject* langchain_classic_sql_database;
    PyObject* langchain_classic_llms_openai;
    PyObject* langchain_classic_agents_agent_types;
    PyObject* langchain_openai;
    PyObject* langchain_classic_llms;

    // What choosing the LangChain line and quieting its warnings call.
    PyObject* importlib_util;
    PyObject* find_spec;
    PyObject* warnings;
    PyObject* catch_warnings;
    PyObject* enter_dunder;
    PyObject* exit_dunder;
    PyObject* simplefilter;
    PyObject* ignore;
    PyObject* add_note;

    // Looking after the engines the connector opens.
    PyObject* engine_attribute;
    PyObject* dispose;
    PyObject* weakref;
    PyObject* WeakSet;
    PyObject* WeakKeyDictionary;
    PyObject* pop;
    PyObject* add;
    PyObject* discard;
    PyObject* register_at_fork;
    PyObject* close;
    PyObject* after_in_child;
    PyObject* langchain_missing_note;

    // Texts stored in records, put into the database URI, or printed.
    PyObject* credentials_missing;
    PyObject* connection_successful;
    PyObject* uri_scheme;
    PyObject* colon;
    PyObject* at;
    PyObject* slash;
    PyObject* question_mark;
    PyObject* escaped_slash;
    PyObject* escaped_question_mark;
    PyObject* masked_secret;
    PyObject* quoted_masked_secret;
    PyObject* agent_runner_instance;
    PyObject* initialization_failed;
    PyObject* error_occurred;
    PyObject* not_initialized;
    PyObject* quote;
};

extern Names names;

// Builds every name not built yet; on failure the ones built so far are kept
// and a later call finishes the job. Returns 0, or -1 with an exception set.
int build_names();

}  // namespace orvantide
