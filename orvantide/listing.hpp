// The module's listing, orvantide/base: a Python rendering of what the
// module does, line for line, compiled in (CMake makes listing_text.hpp from
// it). The traceback entries name its lines, and the module registers it
// with linecache so that tracebacks and debuggers show them.
#pragma once

#include <Python.h>

#include <cstddef>
#include <string_view>

#include "listing_text.hpp"

namespace orvantide {

inline constexpr std::string_view listing{listing_text, sizeof listing_text - 1};

// The file name of every code object and traceback entry the module makes:
// the listing's path in the source tree, and beside the installed module.
inline constexpr const char* listing_file_name = "orvantide/base";

// Not constexpr: a line constant whose statement is missing from the listing
// reaches it and does not compile.
void statement_not_in_listing();

// The text of line `number` of the listing (from 1), without its line end;
// empty past the last line.
consteval std::string_view listing_line(int number) {
    std::size_t start = 0;
    for (int current = 1; current < number && start < listing.size(); ++current) {
        std::size_t end = listing.find('\n', start);
        start = end == std::string_view::npos ? listing.size() : end + 1;
    }
    std::string_view rest = listing.substr(start);
    return rest.substr(0, rest.find('\n'));
}

inline constexpr int listing_line_count = [] {
    int count = 0;
    for (char character : listing) {
        count += character == '\n';
    }
    return count;
}();

// The number of the first line, from line `from` on, whose text, its
// indentation left out, starts with `statement`.
consteval int line_of(std::string_view statement, int from = 1) {
    for (int number = from; number <= listing_line_count; ++number) {
        std::string_view line = listing_line(number);
        std::size_t indent = line.find_first_not_of(' ');
        if (indent != std::string_view::npos && line.substr(indent).starts_with(statement)) {
            return number;
        }
    }
    statement_not_in_listing();
    return 0;
}

// Puts the listing into linecache's cache under the file name of the
// traceback entries, unless it holds that name already. An import must not
// fail for it, so a failure of the Exception family is cleared; returns -1
// only with another exception (KeyboardInterrupt) set.
int register_listing();

}  // namespace orvantide
