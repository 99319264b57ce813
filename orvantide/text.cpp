// Joining str pieces in one allocation (text.hpp): the database URI, the
// masked lines and the error texts are built this way.
#include "text.hpp"

#include <cstring>

#include "ref.hpp"

namespace orvantide {

PyObject* join_texts(PyObject* const* pieces, size_t count) {
    Py_ssize_t length = 0;
    Py_UCS4 max_char = 127;
    for (size_t i = 0; i < count; ++i) {
        Py_ssize_t piece_length = PyUnicode_GET_LENGTH(pieces[i]);
        if (piece_length > PY_SSIZE_T_MAX - length) {
            return PyErr_NoMemory();
        }
        length += piece_length;
        Py_UCS4 piece_max = PyUnicode_MAX_CHAR_VALUE(pieces[i]);
        if (piece_max > max_char) {
            max_char = piece_max;
        }
    }
    Ref joined = Ref::steal(PyUnicode_New(length, max_char));
    if (!joined) {
        return nullptr;
    }
    Py_ssize_t offset = 0;
    for (size_t i = 0; i < count; ++i) {
        PyObject* piece = pieces[i];
        Py_ssize_t piece_length = PyUnicode_GET_LENGTH(piece);
        if (PyUnicode_KIND(piece) == PyUnicode_KIND(joined.get())) {
            // Same width: the characters are copied as they are stored, as
            // str.join does, without the checks of a general copy.
            std::memcpy(
                static_cast<char*>(PyUnicode_DATA(joined.get())) + offset * PyUnicode_KIND(piece),
                PyUnicode_DATA(piece), static_cast<size_t>(piece_length) * PyUnicode_KIND(piece));
        } else if (PyUnicode_CopyCharacters(joined.get(), offset, piece, 0, piece_length) < 0) {
            return nullptr;
        }
        offset += piece_length;
    }
    return joined.release();
}

}  // namespace orvantide
