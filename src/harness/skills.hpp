#pragma once
// Quick-launch skills: the fixed actions of each built-in harness and the
// commands, prompts, skills and agents users keep in their tools' folders.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "harness/manifest.hpp"

namespace harness {

std::vector<HarnessSkill> builtinSkillsFor(std::string_view id);
// Skills found on disk for "claude-code", "codex", "gemini" and "opencode";
// none for other ids or without a home folder.
std::vector<HarnessSkill> discoverSkillsFor(const HarnessAdapterManifest& m);
std::vector<HarnessSkill> discoverClaude(const std::string& home);
std::vector<HarnessSkill> discoverGemini(const std::string& home);
std::vector<HarnessSkill> discoverOpencode(const std::string& home);
// The ".md" files under `dir` as slash-command skills of `launch`.
std::vector<HarnessSkill> discoverPromptDir(const std::string& dir, const std::string& launch,
                                            const std::string& idPrefix);
// (name, description) of a file's front matter; description cut to 160 bytes.
std::pair<std::string, std::string> frontmatterNameDesc(const std::string& path);
// Sorted stably by label (byte order), at most the first 40.
std::vector<HarnessSkill> capSkills(std::vector<HarnessSkill> list);
// (launch line, submit template): a command without a line feed comes back
// as it is with an empty template; otherwise both halves trimmed.
std::pair<std::string, std::string> splitSubmitTemplate(std::string_view command);

}  // namespace harness
