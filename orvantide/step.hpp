// A step of a method body or of the import that can raise returns a Step:
// the line its exception arose at, or none. The caller turns a failed step
// into its traceback entry, or hands it to an except clause.
#pragma once

namespace orvantide {

class [[nodiscard]] Step {
public:
    static constexpr Step succeeded() { return Step(0); }
    static constexpr Step failed_at(int line) { return Step(line); }

    constexpr bool failed() const { return line_ != 0; }
    constexpr int line() const { return line_; }

private:
    constexpr explicit Step(int line) : line_(line) {}
    int line_;
};

}  // namespace orvantide
