// The masking rule for every text the module prints or records (see
// masking.hpp): the secrets it is given, the longest first, in each form a
// string form shows them, and the passwords of URLs.
#include "masking.hpp"

#include <utility>

#include "names.hpp"
#include "ref.hpp"
#include "text.hpp"

namespace orvantide {

namespace {

// Secrets shorter than this are masked only where they stand quoted, as a
// string form shows a string field: hidden in running text, a short value
// such as "e" would turn every "e" of the line into "***".
constexpr Py_ssize_t min_unquoted_length = 8;

// `text` with every `form` replaced by `mask`; `text` is left as it was when
// the form does not occur. Returns 0, or -1 with an exception set.
int replace_form(Ref& text, PyObject* form, PyObject* mask) {
    int shown = PyUnicode_Contains(text.get(), form);
    if (shown <= 0) {
        return shown;
    }
    text = Ref::steal(PyUnicode_Replace(text.get(), form, mask, -1));
    return text ? 0 : -1;
}

// Hides one secret in each form a string form shows it: quoted with its
// escapes, as the repr of a field shows it; and, when it is long enough not
// to occur by chance, escaped without quotes and bare.
int hide_secret(Ref& text, PyObject* secret) {
    Ref quoted = Ref::steal(PyObject_Repr(secret));
    if (!quoted || replace_form(text, quoted.get(), names.quoted_masked_secret) < 0) {
        return -1;
    }
    if (PyUnicode_GET_LENGTH(secret) < min_unquoted_length) {
        return 0;
    }
    Ref escaped = Ref::steal(
        PyUnicode_Substring(quoted.get(), 1, PyUnicode_GET_LENGTH(quoted.get()) - 1));
    if (!escaped) {
        return -1;
    }
    if (PyUnicode_Compare(escaped.get(), secret) != 0 &&
        replace_form(text, escaped.get(), names.masked_secret) < 0) {
        return -1;
    }
    return replace_form(text, secret, names.masked_secret);
}

// Characters that end the "user:password" of a URL's authority.
bool ends_userinfo(Py_UCS4 c) {
    return c == '/' || c == '@' || c == '?' || c == '#' || c == '\\' || c == '\'' || c == '"' ||
           c == '<' || c == '>' || c == '(' || c == ')' || c == '[' || c == ']' || c == '{' ||
           c == '}' || c == ',' || Py_UNICODE_ISSPACE(c);
}

// The length of the "//" or "%2F%2F" that starts an authority at `at`, or 0.
Py_ssize_t authority_start(int kind, const void* data, Py_ssize_t length, Py_ssize_t at) {
    if (at + 1 < length && PyUnicode_READ(kind, data, at) == '/' &&
        PyUnicode_READ(kind, data, at + 1) == '/') {
        return 2;
    }
    auto escaped_slash = [&](Py_ssize_t i) {
        if (i + 2 >= length || PyUnicode_READ(kind, data, i) != '%' ||
            PyUnicode_READ(kind, data, i + 1) != '2') {
            return false;
        }
        Py_UCS4 letter = PyUnicode_READ(kind, data, i + 2);
        return letter == 'F' || letter == 'f';
    };
    return escaped_slash(at) && escaped_slash(at + 3) ? 6 : 0;
}

// `text` with the password of every "//user:password@" replaced by "***".
// One pass: each authority is read up to the first character that ends it.
int hide_url_passwords(Ref& text) {
    Ref source = Ref::borrow(text.get());
    int kind = PyUnicode_KIND(source.get());
    const void* data = PyUnicode_DATA(source.get());
    Py_ssize_t length = PyUnicode_GET_LENGTH(source.get());
    Ref pieces;  // the text between the passwords, and a mask for each
    Py_ssize_t copied = 0;
    for (Py_ssize_t at = 0; at < length;) {
        Py_ssize_t opener = authority_start(kind, data, length, at);
        if (opener == 0) {
            ++at;
            continue;
        }
        Py_ssize_t start = at + opener;
        Py_ssize_t colon = -1;
        Py_ssize_t end = start;
        while (end < length && !ends_userinfo(PyUnicode_READ(kind, data, end))) {
            if (colon < 0 && PyUnicode_READ(kind, data, end) == ':') {
                colon = end;
            }
            ++end;
        }
        if (end < length && PyUnicode_READ(kind, data, end) == '@' && colon >= 0 &&
            colon + 1 < end) {
            if (!pieces) {
                pieces = Ref::steal(PyList_New(0));
            }
            Ref before = Ref::steal(PyUnicode_Substring(source.get(), copied, colon + 1));
            if (!pieces || !before || PyList_Append(pieces.get(), before.get()) < 0 ||
                PyList_Append(pieces.get(), names.masked_secret) < 0) {
                return -1;
            }
            copied = end;
        }
        at = end > at ? end : at + 1;
    }
    if (!pieces) {
        return 0;
    }
    Ref rest = Ref::steal(PyUnicode_Substring(source.get(), copied, length));
    if (!rest || PyList_Append(pieces.get(), rest.get()) < 0) {
        return -1;
    }
    auto count = static_cast<size_t>(PyList_GET_SIZE(pieces.get()));
    Ref joined = Ref::steal(join_texts(&PyList_GET_ITEM(pieces.get(), 0), count));
    if (!joined) {
        return -1;
    }
    text = std::move(joined);
    return 0;
}

}  // namespace

PyObject* mask_text(PyObject* text, PyObject* secrets) {
    Ref masked = Ref::borrow(text);
    if (secrets != nullptr) {
        // The longest first, so that no shorter secret that begins a longer
        // one leaves the longer one's tail behind. An insertion sort of a
        // copy: there are few secrets, and their strs run no code.
        Ref ordered = Ref::steal(PyList_GetSlice(secrets, 0, PY_SSIZE_T_MAX));
        if (!ordered) {
            return nullptr;
        }
        PyObject** items = &PyList_GET_ITEM(ordered.get(), 0);
        Py_ssize_t count = PyList_GET_SIZE(ordered.get());
        for (Py_ssize_t i = 1; i < count; ++i) {
            for (Py_ssize_t j = i; j > 0 && PyUnicode_GET_LENGTH(items[j - 1]) <
                                                PyUnicode_GET_LENGTH(items[j]); --j) {
                PyObject* longer = items[j];
                items[j] = items[j - 1];
                items[j - 1] = longer;
            }
        }
        for (Py_ssize_t i = 0; i < count; ++i) {
            if (hide_secret(masked, PyList_GET_ITEM(ordered.get(), i)) < 0) {
                return nullptr;
            }
        }
    }
    if (hide_url_passwords(masked) < 0) {
        return nullptr;
    }
    return masked.release();
}

}  // namespace orvantide
