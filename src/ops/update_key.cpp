/*
 * Supplies the key text compiled in through the AGENT_UPDATE_PUBKEY macro.
 */
#include "ops/update_key.hpp"

#ifndef AGENT_UPDATE_PUBKEY
#define AGENT_UPDATE_PUBKEY ""
#endif

namespace ops {

std::string_view pinnedUpdateKey() { return AGENT_UPDATE_PUBKEY; }

}  // namespace ops
