#pragma once
// The janitor that sweeps old state. Until it is built, starting it starts
// nothing: no state is swept.
namespace ops {

void startJanitor();

}  // namespace ops
