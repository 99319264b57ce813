// The lines of the Python source the module stands for, which its traceback
// entries name (file "orvantide/base"). Every line a failure reports is
// written here once; the import statements, lines 1 to 13, are the rows of
// the table in imports.cpp.
//
// A step that can raise returns a Step: the line its exception arose at, or
// none. The method bodies turn a failed step into their traceback entry.
#pragma once

namespace orvantide {

class [[nodiscard]] Step {
public:
    static constexpr Step succeeded() { return Step(0); }
    static constexpr Step failed_at(int line) { return Step(line); }

    constexpr bool failed() const { return line_ != 0; }
    constexpr int line() const { return line_; }

private:
    constexpr explicit Step(int line) : line_(line) {}
    int line_;
};

namespace line {

// Import-time statements besides the imports; an import-time failure before
// the first statement reports line 1.
constexpr int module_start = 1;
constexpr int connector_class = 16;   // class DatabaseConnector:
constexpr int runner_class = 55;      // class AgentRunner:
constexpr int agent_type_default = 57;  // agent_type=AgentType.ZERO_SHOT_REACT_DESCRIPTION

// DatabaseConnector.__init__
constexpr int connector_init = 17;    // def __init__(self, db_user=None, ...):
constexpr int store_db_user = 18;
constexpr int store_db_password = 19;
constexpr int store_db_host = 20;
constexpr int store_db_name = 21;
constexpr int store_db = 22;
constexpr int store_connection_status = 23;

// DatabaseConnector.connect
constexpr int connect = 25;           // def connect(self):
constexpr int connect_check = 26;     // if not all credentials:
constexpr int connect_missing_message = 27;
constexpr int connect_missing_return = 28;
constexpr int connect_open = 31;      // self.db = SQLDatabase.from_uri(...)
constexpr int connect_mark_connected = 32;
constexpr int connect_mark_successful = 33;
constexpr int connect_take_exception = 37;  // except Exception as e:
constexpr int connect_store_message = 38;
constexpr int connect_return = 40;

// DatabaseConnector.getdbinstance
constexpr int getdbinstance = 42;     // def getdbinstance(self):
constexpr int getdbinstance_check = 43;
constexpr int getdbinstance_missing_message = 44;
constexpr int getdbinstance_missing_return = 45;
constexpr int getdbinstance_open = 48;
constexpr int getdbinstance_take_exception = 50;
constexpr int getdbinstance_store_message = 51;
constexpr int getdbinstance_return = 53;

// AgentRunner.__init__
constexpr int runner_init = 56;       // def __init__(self, llm, toolkit, verbose=True, ...):
constexpr int store_llm = 58;
constexpr int store_toolkit = 59;
constexpr int store_verbose = 60;
constexpr int store_agent_type = 61;
constexpr int store_agent_runner = 62;
constexpr int store_error = 63;
constexpr int build_agent = 67;       // self.agent_runner = create_sql_agent(...)
constexpr int pass_llm = 68;          // also making and filling the keywords
constexpr int pass_toolkit = 69;
constexpr int pass_verbose = 70;
constexpr int pass_agent_type = 71;
constexpr int test_agent = 75;        // if self.agent_runner is not None:
constexpr int announce_agent = 76;
constexpr int announce_failure = 78;
constexpr int runner_take_exception = 79;  // except Exception as e:
constexpr int store_caught_error = 80;
constexpr int print_caught_error = 81;

// AgentRunner.run
constexpr int run = 83;               // def run(self, query):
constexpr int run_test_agent = 84;
constexpr int run_agent = 85;
constexpr int run_not_initialized = 87;

}  // namespace line

}  // namespace orvantide
