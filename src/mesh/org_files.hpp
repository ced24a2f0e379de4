#pragma once
// The organisation state a PC carries: the account and the org invite sent
// with a pairing start, and the member token and account the PC keeps once
// it belongs to an organisation.
#include <string>

namespace mesh {

// QUORVEL_BETA_ACCOUNT when non-empty (unchanged); else the first non-blank
// ".account" beside the executable, then in the base state directory
// (trimmed); "" when none.
std::string loadAccount();
// QUORVEL_BETA_INVITE trimmed when non-empty (only white space gives "" and no
// file is read); else ".invite" searched like ".account"; "" when none.
std::string loadInviteToken();

// One of these files trimmed; "" when missing. A file that is not one line
// of text is damaged: it is moved aside (logged) and reads as "".
std::string loadOrgText(const std::string& path);

// ".member_token" and ".account" in the base state directory.
std::string memberTokenPath();
std::string accountFilePath();
// Written whole through the atomic writer with mode 0600 (they are
// credentials); the folder is not created and write errors are ignored.
void saveMemberToken(const std::string& token);
void saveAccountFile(const std::string& account);

}  // namespace mesh
