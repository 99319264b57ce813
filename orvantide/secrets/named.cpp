// Rule two: a value under a credential's name, masked where the line shows
// it when its shape says it could be one. The words, the gate's thresholds
// and the guards are rules.def's; this file reads them.
#include <array>
#include <initializer_list>
#include <string_view>

#include "ref.hpp"
#include "rules.hpp"

namespace orvantide::secrets {

namespace {

using std::string_view;

constexpr Guard shaped = Guard::shaped;
constexpr Guard strict = Guard::strict;

struct Word {
    string_view text;
    Guard guard;
};
#define WORD(text, guard) Word{text, guard},
constexpr Word words[] = {CREDENTIAL_WORDS(WORD)};
constexpr Word stems[] = {CREDENTIAL_STEMS(WORD)};
#undef WORD
#define PREFIX(text) string_view(text),
constexpr string_view prefixes[] = {JOINED_PREFIXES(PREFIX)};
#undef PREFIX
struct Pair {
    string_view first;
    string_view second;
};
#define COUNTING(text) string_view(text),
constexpr string_view counting_words[] = {COUNTING_WORDS(COUNTING)};
#undef COUNTING
#define PAIR(first, second) Pair{first, second},
constexpr Pair pairs[] = {CREDENTIAL_PAIRS(PAIR)};
#undef PAIR

// The longest name looked at; longer ones name nothing.
constexpr size_t longest_name = 64;

bool in_name(Py_UCS4 c) {
    return is_letter(c) || is_digit(c) || c == '_' || c == '-' || c == '.';
}

bool is_separator(char c) {
    return c == '_' || c == '-' || c == '.' || c == ':' || c == ' ';
}

Guard stronger(Guard a, Guard b) {
    return a > b ? a : b;
}

bool is_counting(string_view word) {
    for (string_view counting : counting_words) {
        if (word == counting) {
            return true;
        }
    }
    return false;
}

// The guard of one lower-case word, after `before` ("" for none).
Guard word_guard(string_view before, string_view word) {
    for (const Word& each : words) {
        if (word == each.text) {
            return word == "tokens" && is_counting(before) ? Guard::none : each.guard;
        }
    }
    for (const Pair& pair : pairs) {
        if (before == pair.first && word == pair.second) {
            return shaped;
        }
    }
    for (const Word& stem : stems) {
        if (word.size() > stem.text.size() && word.ends_with(stem.text)) {
            return stem.guard;
        }
    }
    for (string_view prefix : prefixes) {
        if (word.size() > prefix.size() && word.starts_with(prefix)) {
            string_view rest = word.substr(prefix.size());
            for (const Word& each : words) {
                if (rest == each.text) {
                    return each.guard;
                }
            }
        }
    }
    return Guard::none;
}

// Whether a camelCase word starts at `at`: an upper-case letter after a
// lower-case one or a digit ("access|Token"), or the last of a run of
// upper-case letters before a lower-case one ("API|Key").
bool starts_camel_word(const char* name, size_t size, size_t at) {
    if (at == 0 || !is_upper(static_cast<unsigned char>(name[at]))) {
        return false;
    }
    auto before = static_cast<unsigned char>(name[at - 1]);
    return is_lower(before) || is_digit(before) ||
           (is_upper(before) && at + 1 < size &&
            is_lower(static_cast<unsigned char>(name[at + 1])));
}

// log2(x) for x >= 1, to four decimals: the module links no maths library.
// x = 2^e * m with m in [1, 2), and ln m = 2 atanh((m - 1) / (m + 1)).
double log2_of(double x) {
    int exponent = 0;
    while (x >= 2) {
        x /= 2;
        ++exponent;
    }
    double z = (x - 1) / (x + 1);
    double z2 = z * z;
    double ln = 2 * z * (1 + z2 / 3 + z2 * z2 / 5 + z2 * z2 * z2 / 7 + z2 * z2 * z2 * z2 / 9);
    return exponent + ln / 0.6931471805599453;
}

// Shannon entropy of [start, end) in bits per character, over ASCII (each
// other character counted as one more kind).
double entropy(const TextView& text, Py_ssize_t start, Py_ssize_t end) {
    std::array<Py_ssize_t, 129> counts{};
    for (Py_ssize_t i = start; i < end; ++i) {
        Py_UCS4 c = text[i];
        ++counts[c < 128 ? c : 128];
    }
    // H = log2(n) - sum(c log2 c) / n, with every logarithm of a count >= 1.
    double length = static_cast<double>(end - start);
    double weighted = 0;
    for (Py_ssize_t count : counts) {
        if (count > 0) {
            weighted += static_cast<double>(count) * log2_of(static_cast<double>(count));
        }
    }
    return log2_of(length) - weighted / length;
}

// "OPENAI_API_KEY": capitals, digits and underscores, at most a quarter of
// them digits, as a random key of capitals and digits is not.
bool is_environment_name(const TextView& text, Py_ssize_t start, Py_ssize_t end) {
    Py_ssize_t digits = 0;
    for (Py_ssize_t i = start; i < end; ++i) {
        Py_UCS4 c = text[i];
        if (is_digit(c)) {
            ++digits;
        } else if (!is_upper(c) && c != '_') {
            return false;
        }
    }
    return end - start >= 2 && is_upper(text[start]) && digits * 4 <= end - start;
}

// None, True and False, and JSON's null, true and false.
bool is_constant(const TextView& text, Py_ssize_t start, Py_ssize_t end) {
    for (string_view constant : {"None", "True", "False", "null", "true", "false"}) {
        if (static_cast<size_t>(end - start) == constant.size()) {
            bool same = true;
            for (size_t i = 0; i < constant.size() && same; ++i) {
                same = text[start + Py_ssize_t(i)] == static_cast<unsigned char>(constant[i]);
            }
            if (same) {
                return true;
            }
        }
    }
    return false;
}

// "scheme://…".
bool is_url(const TextView& text, Py_ssize_t start, Py_ssize_t end) {
    if (!is_letter(text[start])) {
        return false;
    }
    for (Py_ssize_t i = start + 1; i + 2 < end; ++i) {
        Py_UCS4 c = text[i];
        if (c == ':') {
            return text[i + 1] == '/' && text[i + 2] == '/';
        }
        if (!is_letter(c) && !is_digit(c) && c != '+' && c != '.' && c != '-') {
            return false;
        }
    }
    return false;
}

// A number, a version or a date: digits and the marks between them, no letter.
bool is_number(const TextView& text, Py_ssize_t start, Py_ssize_t end) {
    bool digit = false;
    for (Py_ssize_t i = start; i < end; ++i) {
        Py_UCS4 c = text[i];
        if (is_digit(c)) {
            digit = true;
        } else if (c != '.' && c != '-' && c != '+' && c != ':' && c != '/' && c != '_' &&
                   c != ',') {
            return false;
        }
    }
    return digit;
}

// A file's path: "/", "~/" or "./" first, and no mark but "._-~/" (a key in
// base64 holds "+" or "=").
bool is_path(const TextView& text, Py_ssize_t start, Py_ssize_t end) {
    Py_UCS4 first = text[start];
    if (!(first == '/' || ((first == '~' || first == '.') && text.get(start + 1) == '/'))) {
        return false;
    }
    for (Py_ssize_t i = start; i < end; ++i) {
        Py_UCS4 c = text[i];
        if (!is_letter(c) && !is_digit(c) && c != '.' && c != '_' && c != '-' && c != '~' &&
            c != '/') {
            return false;
        }
    }
    return true;
}

// Words of letters alone, between marks: each all lower case, capitalised
// or all capitals ("bearer", "Observation:", "text-davinci").
bool is_words(const TextView& text, Py_ssize_t start, Py_ssize_t end) {
    bool in_word = false;
    bool lower_seen = false;
    for (Py_ssize_t i = start; i < end; ++i) {
        Py_UCS4 c = text[i];
        if (is_lower(c)) {
            lower_seen = true;
        } else if (is_upper(c)) {
            if (in_word && lower_seen) {
                return false;  // "aBc": a case change inside a word
            }
        } else if (c == '-' || c == '_' || c == '.' || c == ':') {
            in_word = false;
            lower_seen = false;
            continue;
        } else {
            return false;
        }
        in_word = true;
    }
    return true;
}

}  // namespace

Guard guard_of(const char* name, size_t size) {
    if (size == 0) {
        return Guard::none;
    }
    // A longer name is read by its last words, those next to its value: the
    // word the cut falls in is left out.
    if (size > longest_name) {
        size_t cut = size - longest_name;
        while (cut < size && !is_separator(name[cut - 1])) {
            ++cut;
        }
        name += cut;
        size -= cut;
    }
    char lowered[longest_name];
    Guard guard = Guard::none;
    string_view before;
    size_t start = 0;  // where the word being read starts
    for (size_t at = 0; at <= size; ++at) {
        bool separator = at < size && is_separator(name[at]);
        if (at == size || separator || starts_camel_word(name, size, at)) {
            if (at > start) {
                string_view word(lowered + start, at - start);
                guard = stronger(guard, word_guard(before, word));
                before = word;
            }
            start = separator ? at + 1 : at;
        }
        if (at < size && !separator) {
            auto c = static_cast<unsigned char>(name[at]);
            lowered[at] = static_cast<char>(is_upper(c) ? c + 32 : c);
        }
    }
    return guard;
}

Guard guard_of(PyObject* name) {
    if (!PyUnicode_Check(name) || !PyUnicode_IS_ASCII(name)) {
        return Guard::none;
    }
    return guard_of(static_cast<const char*>(PyUnicode_DATA(name)),
                    static_cast<size_t>(PyUnicode_GET_LENGTH(name)));
}

bool could_be_credential(const TextView& text, Py_ssize_t start, Py_ssize_t end, Guard guard) {
    Py_ssize_t length = end - start;
    if (guard == Guard::none || length <= 0) {
        return false;
    }
    if (guard == Guard::declared) {
        return true;
    }
    bool stars = true;
    for (Py_ssize_t i = start; i < end && stars; ++i) {
        stars = text[i] == '*';
    }
    if (stars || is_constant(text, start, end) || is_environment_name(text, start, end) ||
        is_url(text, start, end)) {
        return false;
    }
    if (guard == Guard::strict) {
        return true;
    }
    if (length < MIN_SHAPED_LENGTH || is_number(text, start, end) || is_words(text, start, end) ||
        is_path(text, start, end)) {
        return false;
    }
    for (Py_ssize_t i = start; i < end; ++i) {
        if (Py_UNICODE_ISSPACE(text[i])) {
            return false;
        }
    }
    return entropy(text, start, end) >= MIN_SHAPED_ENTROPY;
}

bool could_be_credential(PyObject* value, Guard guard) {
    TextView text(value);
    return could_be_credential(text, 0, text.length, guard);
}

namespace {

// The backslashes right before `at`, back to `floor`.
Py_ssize_t backslashes_before(const TextView& text, Py_ssize_t at, Py_ssize_t floor) {
    Py_ssize_t count = 0;
    while (at - count - 1 >= floor && text[at - count - 1] == '\\') {
        ++count;
    }
    return count;
}

// A name before the separator at `at`, into [*start, *end): a bare one
// ("api_key=", "X-Api-Key:"), or one in quotes, escaped or not ("'token': ",
// "\"token\": ", "('token', …"). A "," follows quoted names only.
bool name_before(const TextView& text, Py_ssize_t at, Py_ssize_t* start, Py_ssize_t* end) {
    Py_ssize_t close = at;
    while (close > 0 && text[close - 1] == ' ' && at - close < 2) {
        --close;
    }
    Py_UCS4 quote = text.get(close - 1);
    if (!is_quote(quote)) {
        if (text[at] == ',' || close != at) {
            return false;
        }
        Py_ssize_t first = at;
        while (first > 0 && at - first < Py_ssize_t(longest_name) && in_name(text[first - 1])) {
            --first;
        }
        *start = first;
        *end = at;
        return first < at;  // a longer name is cut to its last characters
    }
    Py_ssize_t escapes = backslashes_before(text, close - 1, 0);
    Py_ssize_t last = close - 1 - escapes;
    Py_ssize_t first = last;
    while (first > 0 && last - first < Py_ssize_t(longest_name) &&
           (in_name(text[first - 1]) || text[first - 1] == ' ')) {
        --first;
    }
    if (first == last || text.get(first - 1) != quote ||
        backslashes_before(text, first - 1, 0) != escapes) {
        return false;
    }
    *start = first;
    *end = last;
    return true;
}

// The value after the separator at `at`: its stretch [*start, *end) as
// masked (a quoted one with its quotes, when they are not escaped) and its
// text [*inner, *inner_end). A quoted value that does not end runs to the
// end of the line. False when no value follows (a list, a dict, nothing).
bool value_after(const TextView& text, Py_ssize_t at, Py_ssize_t* start, Py_ssize_t* end,
                 Py_ssize_t* inner, Py_ssize_t* inner_end, bool* quoted) {
    Py_ssize_t first = at + 1;
    while (first < text.length && text[first] == ' ' && first - at <= 2) {
        ++first;
    }
    Py_ssize_t open = first + (text.get(first) == 'b' ? 1 : 0);
    Py_ssize_t escapes = 0;
    while (text.get(open + escapes) == '\\') {
        ++escapes;
    }
    Py_UCS4 quote = text.get(open + escapes);
    if (is_quote(quote)) {
        Py_ssize_t from = open + escapes + 1;
        Py_ssize_t close = from;
        for (; close < text.length; ++close) {
            if (text[close] != quote) {
                continue;
            }
            Py_ssize_t before = backslashes_before(text, close, from);
            if (escapes == 0 ? before % 2 == 0 : before == escapes) {
                break;
            }
        }
        *quoted = escapes == 0;
        *inner = from;
        *inner_end = close < text.length ? close - escapes : text.length;
        *start = *quoted ? first : from;
        *end = *quoted ? (close < text.length ? close + 1 : text.length) : *inner_end;
        return *inner_end > *inner;
    }
    Py_ssize_t last = first;  // a bare value, "b…" included
    while (last < text.length) {
        Py_UCS4 c = text[last];
        if (Py_UNICODE_ISSPACE(c) || is_quote(c) || c == ',' || c == ';' || c == '&' || c == ')' ||
            c == ']' || c == '}' || c == '<' || c == '>' || c == '\\') {
            break;
        }
        if (c == '(') {
            return false;  // a call, as a repr shows a wrapper: SecretStr('…')
        }
        if (last == first && (c == '[' || c == '(' || c == '{')) {
            return false;
        }
        ++last;
    }
    *quoted = false;
    *start = *inner = first;
    *end = *inner_end = last;
    return last > first;
}

// Whether [start, end) of the line is one of `declared` (a set of strs).
// 1, 0, or -1.
int is_declared(const TextView& text, Py_ssize_t start, Py_ssize_t end, PyObject* declared) {
    if (declared == nullptr || PySet_GET_SIZE(declared) == 0) {
        return 0;
    }
    Ref name = Ref::steal(PyUnicode_FromKindAndData(
        text.kind, static_cast<const char*>(text.data) + start * static_cast<Py_ssize_t>(text.kind),
        end - start));
    return name ? PySet_Contains(declared, name.get()) : -1;
}

}  // namespace

int find_named_values(PyObject* line, PyObject* declared, Spans& spans) {
    TextView text(line);
    static constexpr auto separators = [] {
        std::array<bool, 128> table{};
        table['='] = table[':'] = table[','] = true;
        return table;
    }();
    for (Py_ssize_t at = text.next(0, separators); at < text.length;
         at = text.next(at + 1, separators)) {
        Py_ssize_t name_start, name_end;
        if (!name_before(text, at, &name_start, &name_end)) {
            continue;
        }
        char name[longest_name];
        bool ascii = true;
        for (Py_ssize_t i = name_start; i < name_end && ascii; ++i) {
            ascii = text[i] < 128;
            name[i - name_start] = static_cast<char>(text[i]);
        }
        Guard guard =
            ascii ? guard_of(name, static_cast<size_t>(name_end - name_start)) : Guard::none;
        Py_ssize_t start, end, inner, inner_end;
        bool quoted;
        if (!value_after(text, at, &start, &end, &inner, &inner_end, &quoted)) {
            continue;
        }
        bool hide = could_be_credential(text, inner, inner_end, guard);
        if (!hide) {
            int named = is_declared(text, name_start, name_end, declared);
            if (named < 0) {
                return -1;
            }
            hide = named > 0;
        }
        if (hide) {
            if (spans.push({start, end, quoted}) < 0) {
                return -1;
            }
            at = end - 1;
        }
    }
    return 0;
}

}  // namespace orvantide::secrets
