// The tests against the real server have no stand-in to reset.
#include "standin.hpp"

namespace standin {
void reset() {}
}  // namespace standin
