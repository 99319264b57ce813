// Rule one's search: every declared secret, in every form a string form
// shows it in, found in one pass over the line.
//
// Each form is filed under one anchor: the window of `width` characters
// of it whose hash is the least (its minimizer), with that window's
// offset. The line is read once with a rolling hash of the same width;
// where a window's hash is an anchor's, the forms filed there are compared
// with the line. The memory is a few words a form beside the forms
// themselves, and forms that share a prefix (keys of one provider) still
// get anchors of their own.
#include <algorithm>
#include <cstdint>

#include "names.hpp"
#include "ref.hpp"
#include "rules.hpp"

namespace orvantide::secrets {

namespace {

// Secrets shorter than this are found only where they stand quoted, as a
// string form shows a string field: in running text, a short value such as
// "e" would turn every "e" of the line into "***".
constexpr Py_ssize_t min_unquoted_length = 8;
constexpr Py_ssize_t widest_anchor = 8;
constexpr uint64_t base = 0x100000001B3u;  // the hash's multiplier (FNV's prime)

uint64_t mixed(uint64_t hash) {
    hash ^= hash >> 31;
    return hash * 0x9E3779B97F4A7C15u;
}

// Whether a repr and a JSON text show `c` as it is.
bool shown_as_is(Py_UCS4 c) {
    return c >= 0x20 && c < 0x7F && c != '\'' && c != '"' && c != '\\';
}

// `text` as JSON writes it inside its quotes: `"` and `\` escaped, control
// characters as \n, \t, ... or \u00XX, and with `ascii` every character
// outside printable ASCII as \uXXXX (a surrogate pair beyond the BMP), as
// json.dumps does by default. New reference, or NULL.
PyObject* json_escaped(PyObject* text, bool ascii) {
    TextView in(text);
    // At most 12 characters for each: a surrogate pair's two \uXXXX.
    Buffer<Py_UCS4> out;
    if (in.length > PY_SSIZE_T_MAX / 48 || out.reserve(size_t(in.length) * 12 + 1) < 0) {
        return in.length > PY_SSIZE_T_MAX / 48 ? PyErr_NoMemory() : nullptr;
    }
    static constexpr char hex[] = "0123456789abcdef";
    size_t size = 0;
    auto put = [&](Py_UCS4 c) { out[size++] = c; };
    auto unicode_escape = [&](Py_UCS4 unit) {
        put('\\');
        put('u');
        for (int shift = 12; shift >= 0; shift -= 4) {
            put(Py_UCS4(hex[(unit >> shift) & 0xF]));
        }
    };
    for (Py_ssize_t i = 0; i < in.length; ++i) {
        Py_UCS4 c = in[i];
        const char* named = c == '"'    ? "\\\""
                            : c == '\\' ? "\\\\"
                            : c == '\n' ? "\\n"
                            : c == '\r' ? "\\r"
                            : c == '\t' ? "\\t"
                            : c == '\b' ? "\\b"
                            : c == '\f' ? "\\f"
                                        : nullptr;
        if (named != nullptr) {
            put(Py_UCS4(named[0]));
            put(Py_UCS4(named[1]));
        } else if (c < 0x20 || (ascii && c > 0x7E && c <= 0xFFFF)) {
            unicode_escape(c);
        } else if (ascii && c > 0xFFFF) {
            Py_UCS4 v = c - 0x10000;
            unicode_escape(0xD800 | (v >> 10));
            unicode_escape(0xDC00 | (v & 0x3FF));
        } else {
            put(c);
        }
    }
    return PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.begin(), Py_ssize_t(size));
}

// The forms of one secret, each a key of `forms` (a dict) whose value says
// whether it is a quoted form.
class Forms {
public:
    explicit Forms(PyObject* forms) : forms_(forms) {}

    int add(PyObject* form, bool quoted) {
        if (PyUnicode_GET_LENGTH(form) == 0) {
            return 0;
        }
        PyObject* known = PyDict_GetItemWithError(forms_, form);  // borrowed, no code runs
        if (known == nullptr && PyErr_Occurred()) {
            return -1;
        }
        if (known == Py_True || (known != nullptr && !quoted)) {
            return 0;
        }
        return PyDict_SetItem(forms_, form, quoted ? Py_True : Py_False);
    }
    int add(Ref form, bool quoted) { return form ? add(form.get(), quoted) : -1; }

    // The inside of `quoted`, a repr, as it escapes a string; and where the
    // repr is quoted with ", as a longer string's repr shows it, with each '
    // escaped. With `escaped_too`, each of those is added escaped once more
    // as well, as a repr of a repr and JSON texts show them.
    int add_inside(PyObject* quoted, bool as_quoted, bool escaped_too) {
        Ref inside = Ref::steal(PyUnicode_Substring(quoted, 1, PyUnicode_GET_LENGTH(quoted) - 1));
        if (!inside || add_escaped(inside.get(), as_quoted, escaped_too) < 0) {
            return -1;
        }
        if (PyUnicode_READ_CHAR(quoted, 0) != '"') {
            return 0;
        }
        Ref quote_escaped =
            Ref::steal(PyUnicode_Replace(inside.get(), names.quote, names.escaped_quote, -1));
        return quote_escaped ? add_escaped(quote_escaped.get(), as_quoted, escaped_too) : -1;
    }

    // `form`, and with `escaped_too` also as a repr and JSON escape it.
    int add_escaped(PyObject* form, bool quoted, bool escaped_too) {
        if (add(form, quoted) < 0) {
            return -1;
        }
        if (!escaped_too) {
            return 0;
        }
        Ref repr = Ref::steal(PyObject_Repr(form));
        return repr && add_inside(repr.get(), quoted, false) == 0 &&
                       add(Ref::steal(json_escaped(form, true)), quoted) == 0
                   ? 0
                   : -1;
    }

private:
    PyObject* forms_;
};

// Adds the forms of `secret` to `forms`. A secret of eight characters or
// more is found bare and in each escaped form: as its repr escapes it, as
// a longer string's repr does, as JSON texts do (with and without ASCII
// escapes), and each of those escaped once more (the repr of a repr, a
// JSON text inside a repr). A shorter one only where it stands quoted: its
// repr and a JSON text's "...", and those escaped once more. A secret that
// none of these escape has one form, itself.
int add_forms(PyObject* secret, Forms& forms) {
    TextView text(secret);
    bool plain = true;
    for (Py_ssize_t i = 0; i < text.length && plain; ++i) {
        plain = shown_as_is(text[i]);
    }
    Ref repr = Ref::steal(PyObject_Repr(secret));
    if (!repr) {
        return -1;
    }
    if (text.length >= min_unquoted_length) {
        if (plain) {
            return forms.add(secret, false);
        }
        if (forms.add_escaped(secret, false, false) < 0 ||
            forms.add_inside(repr.get(), false, true) < 0) {
            return -1;
        }
        for (bool ascii : {true, false}) {
            Ref json = Ref::steal(json_escaped(secret, ascii));
            if (!json || forms.add_escaped(json.get(), false, true) < 0) {
                return -1;
            }
        }
        return PyUnicode_READ_CHAR(repr.get(), 0) == '"' ? forms.add(repr.get(), true) : 0;
    }
    Ref json = Ref::steal(json_escaped(secret, true));
    Ref json_quoted = json ? Ref::steal(PyUnicode_FromFormat("\"%U\"", json.get())) : Ref();
    if (!json_quoted) {
        return -1;
    }
    for (PyObject* quoted : {repr.get(), json_quoted.get()}) {
        Ref quoted_repr = Ref::steal(PyObject_Repr(quoted));
        if (forms.add(quoted, true) < 0 || !quoted_repr ||
            forms.add_inside(quoted_repr.get(), true, false) < 0) {
            return -1;
        }
    }
    return 0;
}

// Where forms are filed: the anchor's hash and offset, and the next entry
// filed in the same slot.
struct Entry {
    uint64_t hash;
    PyObject* form;  // borrowed from the forms' dict, which outlives the search
    Py_ssize_t offset;
    int64_t next;
    bool quoted;
};

class Finder {
public:
    // Files every form of `forms` (a dict); width is the shortest form's
    // length, at most widest_anchor. Returns 0, or -1.
    int file(PyObject* forms) {
        width_ = widest_anchor;
        Py_ssize_t at = 0;
        PyObject *form, *quoted;
        while (PyDict_Next(forms, &at, &form, &quoted)) {
            width_ = std::min(width_, PyUnicode_GET_LENGTH(form));
        }
        size_t slots = 16;
        while (slots < 2 * size_t(PyDict_GET_SIZE(forms))) {
            slots *= 2;
        }
        if (heads_.reserve(slots) < 0 || entries_.reserve(size_t(PyDict_GET_SIZE(forms))) < 0) {
            return -1;
        }
        heads_.resize(slots);
        for (int64_t& head : heads_) {
            head = -1;
        }
        shift_ = 64;
        for (size_t s = slots; s > 1; s /= 2) {
            --shift_;
        }
        power_ = 1;
        for (Py_ssize_t i = 1; i < width_; ++i) {
            power_ *= base;
        }
        at = 0;
        while (PyDict_Next(forms, &at, &form, &quoted)) {
            TextView text(form);
            uint64_t hash = 0, least = 0;
            Py_ssize_t offset = 0;
            for (Py_ssize_t i = 0; i < text.length; ++i) {
                hash = roll(hash, i >= width_ ? text[i - width_] : 0, text[i]);
                if (i + 1 >= width_ && (i + 1 == width_ || mixed(hash) < least)) {
                    least = mixed(hash);
                    offset = i + 1 - width_;
                }
            }
            size_t slot = size_t(least >> shift_);
            if (entries_.push({least, form, offset, heads_[slot], quoted == Py_True}) < 0) {
                return -1;
            }
            heads_[slot] = int64_t(entries_.size() - 1);
        }
        return 0;
    }

    // Adds the place of every form in `line`, read in one tight loop for
    // its width of character.
    int find(PyObject* line, Spans& spans) const {
        TextView text(line);
        switch (text.kind) {
            case PyUnicode_1BYTE_KIND:
                return find_in(text, static_cast<const Py_UCS1*>(text.data), spans);
            case PyUnicode_2BYTE_KIND:
                return find_in(text, static_cast<const Py_UCS2*>(text.data), spans);
            default:
                return find_in(text, static_cast<const Py_UCS4*>(text.data), spans);
        }
    }

private:
    template <typename Char>
    int find_in(const TextView& text, const Char* characters, Spans& spans) const {
        uint64_t hash = 0;
        for (Py_ssize_t i = 0; i < text.length; ++i) {
            hash = roll(hash, i >= width_ ? characters[i - width_] : 0, characters[i]);
            if (i + 1 < width_) {
                continue;
            }
            uint64_t key = mixed(hash);
            for (int64_t e = heads_[size_t(key >> shift_)]; e >= 0; e = entries_[size_t(e)].next) {
                const Entry& entry = entries_[size_t(e)];
                Py_ssize_t start = i + 1 - width_ - entry.offset;
                if (entry.hash == key && start >= 0 && stands_at(text, start, entry.form) &&
                    spans.push({start, start + PyUnicode_GET_LENGTH(entry.form), entry.quoted}) <
                        0) {
                    return -1;
                }
            }
        }
        return 0;
    }

    // The hash of a window after `out` leaves it and `in` enters it.
    uint64_t roll(uint64_t hash, Py_UCS4 out, Py_UCS4 in) const {
        return (hash - out * power_) * base + in;
    }

    static bool stands_at(const TextView& text, Py_ssize_t start, PyObject* form) {
        TextView wanted(form);
        if (start + wanted.length > text.length) {
            return false;
        }
        for (Py_ssize_t i = 0; i < wanted.length; ++i) {
            if (text[start + i] != wanted[i]) {
                return false;
            }
        }
        return true;
    }

    Py_ssize_t width_ = widest_anchor;
    uint64_t power_ = 1;  // base ** (width - 1)
    int shift_ = 64;
    Buffer<int64_t> heads_;
    Buffer<Entry> entries_;
};

}  // namespace

int find_exact(PyObject* line, PyObject* secrets, Spans& spans) {
    Ref all = Ref::steal(PyDict_New());
    Ref iterator = Ref::steal(all ? PyObject_GetIter(secrets) : nullptr);
    if (!iterator) {
        return -1;
    }
    Forms forms(all.get());
    while (Ref secret = Ref::steal(PyIter_Next(iterator.get()))) {
        if (PyUnicode_GET_LENGTH(secret.get()) > 0 && add_forms(secret.get(), forms) < 0) {
            return -1;
        }
    }
    if (PyErr_Occurred()) {
        return -1;
    }
    if (PyDict_GET_SIZE(all.get()) == 0) {
        return 0;
    }
    Finder finder;
    return finder.file(all.get()) < 0 ? -1 : finder.find(line, spans);
}

}  // namespace orvantide::secrets
