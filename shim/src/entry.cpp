#include "entry.hpp"

namespace velloro::shim {

Result<int> run_from_environment(int, char**) { return fail("not yet"); }

}  // namespace velloro::shim
