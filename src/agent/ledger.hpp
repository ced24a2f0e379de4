#pragma once
// JSON-lines ledgers and the run ledger. They live in util/ so that every
// area can append to them: code outside src/agent/ includes "util/ledger.hpp".
// The JSON reply writer is net::writeJSON (net/reply.hpp).
#include "util/ledger.hpp"

namespace agent {
using util::appendJSONLSync;
using util::appendRunLedger;
using util::rotatedLedgerPath;
using util::runLedgerEntry;
using util::runLedgerPath;
using util::scanLedgerLines;
}  // namespace agent
