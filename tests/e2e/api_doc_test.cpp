// The API page (docs/api.md) as a reader uses it: every shell block, in
// order, in one bash against a real session host; each block must succeed
// and print what its "# " lines show (the parts between "…" in order).
#include <gtest/gtest.h>

#include "net/http_client.hpp"
#include "roles_process.hpp"
#include "util/files.hpp"
#include "util/process_run.hpp"
#include "util/strings.hpp"

namespace {

using namespace roles_e2e;

struct Example {
  std::string code;                // the commands
  std::vector<std::string> shown;  // what its output must hold, in order
  int line = 0;                    // where the block starts in the page
};

// The "```sh" blocks of a markdown text.
std::vector<Example> shellBlocks(const std::string& md) {
  std::vector<Example> out;
  bool in = false;
  int n = 0;
  for (auto& raw : util::split(md, "\n")) {
    ++n;
    std::string line = raw;
    if (!in && line == "```sh") {
      in = true;
      out.push_back({});
      out.back().line = n;
      continue;
    }
    if (in && line == "```") {
      in = false;
      continue;
    }
    if (!in) continue;
    if (line.starts_with("# ")) {
      for (auto& part : util::split(line.substr(2), "\u2026"))
        if (!part.empty()) out.back().shown.push_back(part);
    } else {
      out.back().code += line + "\n";
    }
  }
  return out;
}

class ApiDocE2E : public FrontEndTest {};

TEST_F(ApiDocE2E, EveryExampleRunsAsWritten) {
  auto md = util::readFile(std::string(AGENT_SOURCE_DIR) + "/docs/api.md");
  ASSERT_TRUE(md) << md.error();
  auto examples = shellBlocks(*md);
  ASSERT_GE(examples.size(), 9u);
  Child host({"sessiond", "--addr", host_}, env(), dir_.path() + "/host.out");
  ASSERT_TRUE(waitFor([&] {
    auto r = net::httpGet("http://" + host_ + "/health", std::chrono::seconds(2));
    return r && r->status == 200;
  }));
  std::string script = "set -euo pipefail\n";
  for (size_t i = 0; i < examples.size(); ++i) script += "echo '@@" + std::to_string(i) + "'\n" + examples[i].code;
  util::ProcessOptions o;
  o.argv = {"bash", "-c", script};
  o.env = env({"BASE=http://" + host_, "TOKEN=owner-secret"});
  o.dir = dir_.path();
  o.timeout = std::chrono::seconds(120);
  auto r = util::runProcess(o);
  ASSERT_TRUE(r.ok()) << r.err << "\n" << r.out;
  for (size_t i = 0; i < examples.size(); ++i) {
    const std::string mark = "@@" + std::to_string(i) + "\n";
    size_t from = r.out.find(mark);
    ASSERT_NE(from, std::string::npos) << mark;
    from += mark.size();
    size_t to = r.out.find("@@" + std::to_string(i + 1) + "\n", from);
    std::string printed = r.out.substr(from, to == std::string::npos ? std::string::npos : to - from);
    size_t at = 0;
    for (const auto& part : examples[i].shown) {
      size_t found = printed.find(part, at);
      EXPECT_NE(found, std::string::npos) << "docs/api.md:" << examples[i].line << ": " << part << "\nprinted:\n"
                                          << printed;
      if (found != std::string::npos) at = found + part.size();
    }
  }
}

}  // namespace
