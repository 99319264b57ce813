// The lines of the listing (orvantide/base) that the module's traceback
// entries name, each found by its statement when the module is compiled: a
// statement that moves moves its line, and one that is missing does not
// compile. The import statements, lines 1 to 13, are the rows of the table
// in imports.cpp.
#pragma once

#include "listing.hpp"

namespace orvantide::line {

// The import itself; a failure before the first statement reports line 1.
constexpr int module_start = 1;
// Each search starts at the line given as its second argument: the class line for a method, the
// method's line for its statements. The same text recurs in the listing, so the starting line
// decides which occurrence is meant, and it has to be defined above the constants that use it.
constexpr int connector_class = line_of("class DatabaseConnector:");
constexpr int runner_class = line_of("class AgentRunner:");

// DatabaseConnector.__init__
constexpr int connector_init = line_of("def __init__(self, db_user=None,", connector_class);
constexpr int store_db_user = line_of("self.db_user = db_user", connector_init);
constexpr int store_db_password = line_of("self.db_password = db_password", connector_init);
constexpr int store_db_host = line_of("self.db_host = db_host", connector_init);
constexpr int store_db_name = line_of("self.db_name = db_name", connector_init);
constexpr int store_db = line_of("self.db = None", connector_init);
constexpr int store_connection_status = line_of("self.connection_status = {", connector_init);

// DatabaseConnector.connect
constexpr int connect = line_of("def connect(self):", connector_class);
// With None on the left, == falls back to the value's own __eq__, so this test can run foreign
// code and raise, besides failing on the attribute read.
constexpr int connect_check = line_of("if None == self.db_user", connect);
// A raw string, because the statement itself holds double quotes. The last parenthesis closes the
// literal and is not searched for: the text ends at "credentials", inside the message.
constexpr int connect_missing_message =
    line_of(R"(self.connection_status["message"] = "All database credentials)", connect);
constexpr int connect_missing_return = line_of("return self.connection_status", connect);
constexpr int connect_open = line_of("self.db = SQLDatabase.from_uri(", connect);
constexpr int connect_mark_connected =
    line_of(R"(self.connection_status["connected"] = True)", connect);
constexpr int connect_mark_successful =
    line_of(R"(self.connection_status["message"] = "Connection successful")", connect);
constexpr int connect_except = line_of("except Exception as e:", connect);
// The text sought ends with the opening parenthesis of without_password(; the closing one belongs
// to the raw string's delimiter.
constexpr int connect_store_message =
    line_of(R"(self.connection_status["message"] = without_password()", connect);
// This return has the same text as the early one for missing credentials. Searched from connect,
// it would give connect_missing_return again, so the search starts at the handler's message.
constexpr int connect_return = line_of("return self.connection_status", connect_store_message);

// DatabaseConnector.getdbinstance
constexpr int getdbinstance = line_of("def getdbinstance(self):", connector_class);
// connect holds the same test, so the search starts at getdbinstance's own def and not at the
// class.
constexpr int getdbinstance_check = line_of("if None == self.db_user", getdbinstance);
constexpr int getdbinstance_missing_message = line_of(
    R"(self.connection_status["message"] = "All database credentials)", getdbinstance);
constexpr int getdbinstance_missing_return =
    line_of("return self.connection_status", getdbinstance);
constexpr int getdbinstance_open = line_of("self.db = SQLDatabase.from_uri(", getdbinstance);
constexpr int getdbinstance_except = line_of("except Exception as e:", getdbinstance);
constexpr int getdbinstance_store_message =
    line_of(R"(self.connection_status["message"] = without_password()", getdbinstance);
// Unlike connect, which returns the status on this path too, this method ends by returning
// self.db, so its text is unique here and the method's line is enough to start from.
constexpr int getdbinstance_return = line_of("return self.db", getdbinstance);

// AgentRunner.__init__; the agent_type default is read at class creation.
constexpr int runner_init = line_of("def __init__(self, llm, toolkit,", runner_class);
constexpr int agent_type_default = line_of("agent_type=AgentType.ZERO_SHOT_REACT_DESCRIPTION",
                                           runner_init);
constexpr int store_llm = line_of("self.llm = llm", runner_init);
constexpr int store_toolkit = line_of("self.toolkit = toolkit", runner_init);
constexpr int store_verbose = line_of("self.verbose = verbose", runner_init);
constexpr int store_agent_type = line_of("self.agent_type = agent_type", runner_init);
constexpr int store_agent_runner = line_of("self.agent_runner = None", runner_init);
constexpr int store_error = line_of("self.error = None", runner_init);
// Matched up to the opening parenthesis, which tells it from the assignment of None above; the
// keyword lines below are searched from here.
constexpr int build_agent = line_of("self.agent_runner = create_sql_agent(", runner_init);
// Making and filling the keywords dictionary reports pass_llm too.
constexpr int pass_llm = line_of("llm=self.llm,", build_agent);
// Python reports an argument of a call spread over several lines at that argument's own line, so
// each keyword has a constant of its own.
constexpr int pass_toolkit = line_of("toolkit=self.toolkit,", build_agent);
constexpr int pass_verbose = line_of("verbose=self.verbose,", build_agent);
constexpr int pass_agent_type = line_of("agent_type=self.agent_type,", build_agent);
// An identity test runs no code of the agent's, unlike the truth test in run.
constexpr int test_agent = line_of("if self.agent_runner is not None:", runner_init);
constexpr int announce_agent = line_of(R"(print("Agent runner instance:")", runner_init);
constexpr int announce_failure =
    line_of(R"(print("Error occurred during initialization."))", runner_init);
constexpr int runner_except = line_of("except Exception as e:", runner_init);
constexpr int store_caught_error = line_of("self.error = e", runner_init);
constexpr int print_caught_error = line_of(R"(print("Error occurred:")", runner_init);

// AgentRunner.run
constexpr int run = line_of("def run(self, query):", runner_class);
// A truth test, which may call the agent's __bool__ or __len__ and so can raise at this line.
constexpr int run_test_agent = line_of("if self.agent_runner:", run);
constexpr int run_agent = line_of("return self.agent_runner.run(query)", run);
// Here the first of the two closing parentheses belongs to the print call and is part of the text;
// only the second ends the raw string.
constexpr int run_not_initialized = line_of(R"(print("Agent runner is not initialized."))", run);

}  // namespace orvantide::line
