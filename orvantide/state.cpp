// Process-wide state.
#include "state.hpp"

namespace orvantide {

ProcessState state;

}  // namespace orvantide
