// The SQLAlchemy engines behind the databases the connector opens (the
// `_engine` that LangChain's SQLDatabase keeps). A pool's connections belong
// to the process that made them: after os.fork a child disposes of the pool
// of every engine opened that is still alive, the connector's last or not,
// without closing its parent's connections, so that it never reads its
// parent's results. And a pool the connector drops is disposed,
// so that its connections do not stay open until the cycle collector finds
// the old database. The connector's last engine is remembered by the
// connector's identity, weakly, so that no attribute of the connector is
// read for it and no equality of its class can mix two connectors up.
// SQLAlchemy opens a disposed pool again on its next use, so whoever still
// holds the old database keeps a working one.
#pragma once

#include <Python.h>

namespace orvantide {

// Looks after the engine of `database`, which `connector` has just opened
// and stored, if it keeps one, and disposes the pool of the engine that
// `connector` opened before it. The database is open by then, so a failure
// here is not the attempt's: one of the Exception family is reported
// through sys.unraisablehook and 0 returned; -1 only for one that must
// escape (an interrupt).
int adopt_engine(PyObject* connector, PyObject* database);

}  // namespace orvantide
