// The qualified names of the five methods, as their __qualname__ gives them.
// A method's traceback name is the same name after "orvantide." (see
// TRACEBACK_NAME): each is written here once, for both.
#pragma once

#define CONNECTOR_INIT_QUALNAME "DatabaseConnector.__init__"
#define CONNECT_QUALNAME "DatabaseConnector.connect"
#define GETDBINSTANCE_QUALNAME "DatabaseConnector.getdbinstance"
#define RUNNER_INIT_QUALNAME "AgentRunner.__init__"
#define RUN_QUALNAME "AgentRunner.run"

#define TRACEBACK_NAME(qualname) "orvantide." qualname
