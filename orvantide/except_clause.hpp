// `except Exception:` as the methods' handlers need it: the test of the
// pending exception, the entry for the line where it arose, and the scope in
// which the caught exception is the thread's handled one.
#pragma once

#include <Python.h>

#include "compat.hpp"
#include "method.hpp"
#include "ref.hpp"

namespace orvantide {

// Adds the entry for `raised_line` of `method` to the pending exception and
// says whether the clause at `except_line` catches it. If so, the exception
// is still pending. If not, it escapes with its entry: an
// exception outside the Exception family with the entry for `raised_line`,
// and the MemoryError of an entry that could not be made with the entry for
// `except_line`, where it arose.
inline bool catch_with_entry(const Method& method, int raised_line, int except_line) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) {
        fail_at(method, raised_line);
        return false;
    }
    if (add_traceback_entry(method.record.traceback_name, raised_line) < 0) {
        fail_at(method, except_line);
        return false;
    }
    return true;
}

// The body of the clause: takes the pending exception and makes it the
// handled one, so an exception raised in the body takes it as its context;
// the caller's handled exception comes back when the scope ends.
class HandledException {
public:
    HandledException()
        : caught_(Ref::steal(take_raised_exception())),
          // Nothing between entering the protected region and here can leave
          // a different handled exception behind, so this is the caller's.
          callers_(Ref::steal(PyErr_GetHandledException())) {
        PyErr_SetHandledException(caught_.get());
    }
    ~HandledException() { PyErr_SetHandledException(callers_.get()); }
    HandledException(const HandledException&) = delete;
    HandledException& operator=(const HandledException&) = delete;

    PyObject* caught() const { return caught_.get(); }

private:
    Ref caught_;
    Ref callers_;
};

}  // namespace orvantide
