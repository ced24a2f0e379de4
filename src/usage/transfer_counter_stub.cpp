// Stand-in until the transfer counters are built: the file routes already
// report their bytes here, and nothing is kept yet.
#include "usage/transfer_counter.hpp"

namespace usage {

void countTransfer(std::string_view, bool, int64_t) {}

}  // namespace usage
