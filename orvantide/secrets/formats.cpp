// Rule three: what says by its form that it is a secret, masked wherever it
// stands. Tokens of the providers' formats and the schemes of rules.def,
// private-key blocks, and the passwords of URLs as SQLAlchemy reads them:
// "scheme://user:password@host", where the user ends at the first ":" and
// the password at the "@" before the host, so that it may hold "/", "#",
// "?", quotes and spaces; also percent-encoded ("%2F%2Fuser%3Apassword%40"),
// in any letter case.
#include <array>
#include <bit>
#include <cstdint>
#include <string_view>

#include "rules.hpp"

namespace orvantide::secrets {

namespace {

using std::string_view;

// The alphabets of the formats' bodies.
enum class Alphabet { alnum, word, key, upper_digit, jwt };

bool in_alphabet(Alphabet alphabet, Py_UCS4 c) {
    switch (alphabet) {
        case Alphabet::alnum:
            return is_alnum(c);
        case Alphabet::word:
            return is_alnum(c) || c == '_';
        case Alphabet::key:
            return is_alnum(c) || c == '_' || c == '-';
        case Alphabet::upper_digit:
            return is_upper(c) || is_digit(c);
        case Alphabet::jwt:
            return is_alnum(c) || c == '_' || c == '-' || c == '.';
    }
    return false;
}

struct Format {
    string_view prefix;
    Alphabet alphabet;
    Py_ssize_t least;
    Py_ssize_t most;  // 0: no bound
};
#define FORMAT(prefix, alphabet, least, most) Format{prefix, Alphabet::alphabet, least, most},
constexpr Format formats[] = {TOKEN_FORMATS(FORMAT)};
#undef FORMAT
#define SCHEME(word) string_view(word),
constexpr string_view schemes[] = {AUTH_SCHEMES(SCHEME)};
#undef SCHEME

// For each character a format or a scheme may start with, which formats
// start with it (a bit each) and whether a scheme or a URL may: most places
// of a line are passed over with one lookup.
static_assert(std::size(formats) <= 32);
constexpr uint32_t scheme_bit = 1u << 31;
constexpr std::array<uint32_t, 128> starters = [] {
    std::array<uint32_t, 128> table{};
    for (size_t i = 0; i < std::size(formats); ++i) {
        table[static_cast<unsigned char>(formats[i].prefix[0])] |= 1u << i;
    }
    for (string_view scheme : schemes) {
        table[static_cast<unsigned char>(scheme[0])] |= scheme_bit;
        table[static_cast<unsigned char>(scheme[0] - 32)] |= scheme_bit;
    }
    table['-'] = table['/'] = table['%'] = scheme_bit;
    return table;
}();

// Whether `word` stands at `at`, in any case with `any_case`.
bool stands_at(const TextView& text, Py_ssize_t at, string_view word, bool any_case = false) {
    if (at + Py_ssize_t(word.size()) > text.length) {
        return false;
    }
    for (size_t i = 0; i < word.size(); ++i) {
        Py_UCS4 c = text[at + Py_ssize_t(i)];
        auto expected = static_cast<unsigned char>(word[i]);
        if (c != expected && !(any_case && is_upper(c) && c + 32 == expected)) {
            return false;
        }
    }
    return true;
}

// The end of a token of `format` at `at`, or 0. Not inside a longer word.
Py_ssize_t format_end(const TextView& text, Py_ssize_t at, const Format& format) {
    if (!stands_at(text, at, format.prefix)) {
        return 0;
    }
    Py_ssize_t first = at + Py_ssize_t(format.prefix.size());
    Py_ssize_t last = first;
    while (last < text.length && in_alphabet(format.alphabet, text[last]) &&
           (format.most == 0 || last - first < format.most)) {
        ++last;
    }
    if (last - first < format.least || is_alnum(text.get(last))) {
        return 0;
    }
    if (format.alphabet == Alphabet::jwt) {  // header.payload: a dot in it
        Py_ssize_t dot = first;
        while (dot < last && text[dot] != '.') {
            ++dot;
        }
        if (dot == last) {
            return 0;
        }
    }
    return last;
}

// The credentials after an authentication scheme at `at` ("Bearer abc…"),
// into [*start, *end), when they pass the shape gate.
bool scheme_credentials(const TextView& text, Py_ssize_t at, string_view scheme, Py_ssize_t* start,
                        Py_ssize_t* end) {
    if (!stands_at(text, at, scheme, true)) {
        return false;
    }
    Py_ssize_t first = at + Py_ssize_t(scheme.size());
    if (text.get(first) != ' ') {
        return false;
    }
    while (text.get(first) == ' ') {
        ++first;
    }
    Py_ssize_t last = first;
    while (last < text.length) {
        Py_UCS4 c = text[last];
        if (!is_alnum(c) && c != '-' && c != '.' && c != '_' && c != '~' && c != '+' && c != '/' &&
            c != '=') {
            break;
        }
        ++last;
    }
    *start = first;
    *end = last;
    return could_be_credential(text, first, last, Guard::shaped);
}

// A private-key block at `at`, "-----BEGIN … PRIVATE KEY-----" to the end
// of its "-----END …-----", or to the end of the line if it has none.
Py_ssize_t private_key_end(const TextView& text, Py_ssize_t at) {
    if (!stands_at(text, at, "-----BEGIN ")) {
        return 0;
    }
    Py_ssize_t first = at + 11;
    Py_ssize_t label = first;
    while (label < text.length && label - first < 64 &&
           (is_upper(text[label]) || text[label] == ' ')) {
        ++label;
    }
    if (label - first < 11 || !stands_at(text, label - 11, "PRIVATE KEY") ||
        !stands_at(text, label, "-----")) {
        return 0;
    }
    for (Py_ssize_t end = label; end + 9 <= text.length; ++end) {
        if (stands_at(text, end, "-----END ")) {
            Py_ssize_t close = end + 9;
            while (close < text.length && !stands_at(text, close, "-----")) {
                ++close;
            }
            return close < text.length ? close + 5 : text.length;
        }
    }
    return text.length;
}

// The length of `mark` ("/", ":" or "@"), plain or percent-encoded in any
// case, at `at`, or 0.
Py_ssize_t mark_at(const TextView& text, Py_ssize_t at, char mark) {
    if (text.get(at) == Py_UCS4(mark)) {
        return 1;
    }
    static constexpr struct {
        char mark;
        char high;
        char low;
    } escapes[] = {{'/', '2', 'f'}, {':', '3', 'a'}, {'@', '4', '0'}};
    for (const auto& escape : escapes) {
        if (escape.mark == mark && text.get(at) == '%' &&
            text.get(at + 1) == Py_UCS4(escape.high)) {
            Py_UCS4 low = text.get(at + 2);
            return low == Py_UCS4(escape.low) || (is_upper(low) && low + 32 == Py_UCS4(escape.low))
                       ? 3
                       : 0;
        }
    }
    return 0;
}

// Whether the quote at `at` closes a string, as a repr or a JSON text shows
// one: it is followed by what follows a string there, or nothing.
bool closes_string(const TextView& text, Py_ssize_t at) {
    Py_UCS4 next = text.get(at + 1);
    return next == 0 || next == ',' || next == ')' || next == ']' || next == '}' || next == ':' ||
           Py_UNICODE_ISSPACE(next);
}

// The password of the URL whose "//" is at `at` (plain or encoded, of
// `opener` characters), into [*start, *end): after the user's first ":",
// up to the last "@" of the authority. It does not cross a line's end, a
// string's closing quote or another "//".
bool url_password(const TextView& text, Py_ssize_t at, Py_ssize_t opener, Py_ssize_t* start,
                  Py_ssize_t* end) {
    Py_ssize_t user = at + opener;
    Py_ssize_t colon = user;
    Py_ssize_t colon_length = 0;
    for (; colon < text.length; ++colon) {
        Py_UCS4 c = text[colon];
        colon_length = mark_at(text, colon, ':');
        if (colon_length > 0) {
            break;
        }
        if (c == '/' || c == '@' || is_quote(c) || Py_UNICODE_ISSPACE(c) ||
            mark_at(text, colon, '/') > 0) {
            return false;
        }
    }
    if (colon_length == 0) {
        return false;
    }
    Py_ssize_t first = colon + colon_length;
    Py_ssize_t last = -1;  // the "@" that ends the password
    for (Py_ssize_t i = first; i < text.length; ++i) {
        Py_UCS4 c = text[i];
        Py_ssize_t slash = mark_at(text, i, '/');
        if (c == '\n' || c == '\r' || (is_quote(c) && closes_string(text, i)) ||
            (slash > 0 && mark_at(text, i + slash, '/') > 0)) {
            break;
        }
        if (Py_ssize_t at_sign = mark_at(text, i, '@'); at_sign > 0) {
            last = i;
            // A later "@" before the host ends belongs to the password too.
            Py_ssize_t host = i + at_sign;
            while (host < text.length) {
                Py_UCS4 h = text[host];
                if (h == '/' || h == '?' || h == '#' || is_quote(h) || Py_UNICODE_ISSPACE(h) ||
                    h == ',' || h == ')' || h == ']' || h == '}' || mark_at(text, host, '/') > 0) {
                    break;
                }
                if (mark_at(text, host, '@') > 0) {
                    last = host;
                }
                ++host;
            }
            break;
        }
    }
    if (last <= first) {
        return false;
    }
    *start = first;
    *end = last;
    bool stars = true;
    for (Py_ssize_t i = first; i < last && stars; ++i) {
        stars = text[i] == '*';
    }
    return !stars;
}

}  // namespace

bool holds_nothing_to_mask(PyObject* line) {
    if (PyUnicode_KIND(line) != PyUnicode_1BYTE_KIND) {
        return false;
    }
    const auto* characters = static_cast<const Py_UCS1*>(PyUnicode_DATA(line));
    Py_ssize_t length = PyUnicode_GET_LENGTH(line);
    bool in_word = false;
    for (Py_ssize_t at = 0; at < length; ++at) {
        Py_UCS1 c = characters[at];
        // A name's separator (rule two); a URL's colon, plain (a separator
        // too) or encoded, or a token's or a scheme's first letter at the
        // start of a word (rule three: a private-key block starts with
        // "-----BEGIN", whose B starts a word).
        if (c >= 128 || c == '=' || c == ':' || c == ',' || c == '%' ||
            (!in_word && starters[c] != 0)) {
            return false;
        }
        in_word = is_alnum(c) || c == '_';
    }
    return true;
}

int find_formats(PyObject* line, Spans& spans) {
    TextView text(line);
    for (Py_ssize_t at = text.next(0, starters); at < text.length;
         at = text.next(at + 1, starters)) {
        Py_UCS4 c = text[at];
        Py_ssize_t start = at, end = 0;
        if (c == '/' || c == '%') {
            Py_ssize_t first = mark_at(text, at, '/');
            Py_ssize_t second = first > 0 ? mark_at(text, at + first, '/') : 0;
            if (second == 0 || !url_password(text, at, first + second, &start, &end)) {
                end = 0;
            }
        } else if (c == '-') {
            end = private_key_end(text, at);
        } else if (!is_alnum(text.get(at - 1)) && text.get(at - 1) != '_') {
            Py_UCS4 second = text.get(at + 1);
            for (uint32_t bits = starters[c] & ~scheme_bit; bits != 0 && end == 0;
                 bits &= bits - 1) {
                const Format& format = formats[std::countr_zero(bits)];
                if (Py_UCS4(static_cast<unsigned char>(format.prefix[1])) == second) {
                    end = format_end(text, at, format);
                }
            }
            for (size_t i = 0; end == 0 && (starters[c] & scheme_bit) && i < std::size(schemes);
                 ++i) {
                if (!scheme_credentials(text, at, schemes[i], &start, &end)) {
                    end = 0;
                }
            }
        }
        if (end > start) {
            if (spans.push({start, end, false}) < 0) {
                return -1;
            }
            at = end - 1;
        }
    }
    return 0;
}

}  // namespace orvantide::secrets
