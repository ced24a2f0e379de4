#include "ops/janitor.hpp"

namespace ops {

void startJanitor() {}

}  // namespace ops
