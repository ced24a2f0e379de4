/*
 * Tells Hermes sessions apart by harness id or provider, and finds the conversation id through
 * ever less direct sources, falling to discovery only when the recorded id and the run line give
 * nothing.
 */
#include "chat/hermes_session.hpp"

#include <re2/re2.h>

#include <mutex>
#include <sstream>

#include "runs/hermes_discovery.hpp"
#include "session/session.hpp"
#include "util/strings.hpp"

namespace chat {

bool isHermesSession(std::string_view harnessID, std::string_view provider) {
  return util::equalFold(util::trimSpace(harnessID), "hermes") || util::equalFold(util::trimSpace(provider), "hermes");
}

std::string hermesChatSessionID(const std::shared_ptr<session::Session>& s) {
  if (!s) return "";
  const std::string recorded(util::trimSpace(s->harnessWatch().hermesSessionId()));
  const std::string run = s->record().get().run;
  if (!recorded.empty()) return recorded;
  static const RE2 idPattern(R"(^[0-9]{8}_[0-9]{6}_[0-9a-fA-F]{4,16}$)");
  std::istringstream in(run);
  std::string prev, field;
  while (in >> field) {
    // The flag and the id must be separate words: "--resume 20250102_030405_ab12" matches, while
    // "--resume=20250102_030405_ab12" is passed over.
    if ((util::equalFold(prev, "--resume") || util::equalFold(prev, "-r")) && RE2::FullMatch(field, idPattern))
      return field;
    prev = field;
  }
  return runs::hermesDiscoverSessionID(s);
}

}  // namespace chat
