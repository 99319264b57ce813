"""Calls from C that Python syntax cannot make."""
import ctypes


# PyObject_Vectorcall itself, for the calls Python syntax cannot make.
raw_vectorcall = ctypes.pythonapi.PyObject_Vectorcall
raw_vectorcall.restype = ctypes.py_object
# The names go as a plain pointer: no names is NULL, which a py_object
# argument would turn into None.
raw_vectorcall.argtypes = [ctypes.py_object, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p]
ARGUMENTS_OFFSET = 1 << (8 * ctypes.sizeof(ctypes.c_size_t) - 1)


def vectorcall(function, positional, kwnames, kwvalues, flags=0):
    values = (ctypes.py_object * (len(positional) + len(kwvalues)))(*positional, *kwvalues)
    names = None if kwnames is None else id(kwnames)  # kept alive by the caller
    return raw_vectorcall(function, ctypes.addressof(values), len(positional) | flags, names)
