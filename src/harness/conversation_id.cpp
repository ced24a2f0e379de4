/*
 * Accepts a string only when the whole of it is a UUID, with nothing around it.
 */
#include "harness/conversation_id.hpp"

#include <re2/re2.h>

namespace harness {

bool isConversationUUID(std::string_view id) {
  static const RE2 re("[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}");
  return RE2::FullMatch(re2::StringPiece(id.data(), id.size()), re);
}

}  // namespace harness
