#include "notify/hook_emit.hpp"

#include <cstdio>
#include <map>

#include "net/http_client.hpp"
#include "util/channel.hpp"
#include "util/env.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"

namespace notify {
namespace {

constexpr size_t kReplyReadCap = 64u << 10;

struct Option {
  const char* flag;
  const char* key;
};
constexpr Option kOptions[] = {
    {"--type", "type"},   {"--session", "session"}, {"--tool", "tool"},
    {"--arg", "arg_preview"}, {"--risk", "risk"},   {"--summary", "summary"},
    {"--ttl", "ttl"},     {"--transcript", "transcript_path"},
};

}  // namespace

ordered_json hookEmitBody(const std::vector<std::string>& args, const std::string& sessionDefault) {
  std::map<std::string, std::string> v = {{"type", "info"}, {"session", sessionDefault}};
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    for (const auto& o : kOptions) {
      if (args[i] == o.flag) {
        v[o.key] = args[i + 1];
        ++i;
        break;
      }
    }
  }
  int64_t ttl = 0;
  if (auto t = util::parseInt(v["ttl"])) ttl = *t;
  ordered_json body;
  body["session"] = v["session"];
  body["type"] = v["type"];
  body["tool"] = v["tool"];
  body["arg_preview"] = v["arg_preview"];
  body["risk"] = v["risk"];
  body["summary"] = v["summary"];
  body["ttl"] = ttl;
  body["transcript_path"] = v["transcript_path"];
  return body;
}

std::string hookEmitURL() {
  std::string base = env::get("QUORVEL_BETA_HOOK_URL");
  if (base.empty()) base = "http://" + util::defaultSessiondAddr();
  return base + "/api/hook";
}

int runHookEmitTo(const std::vector<std::string>& args, std::string& out) {
  net::ClientRequest req;
  req.method = "POST";
  req.url = hookEmitURL();
  req.body = util::jsonEncode(hookEmitBody(args, env::get("QZ_SESSION")));
  req.headers.set("Content-Type", "application/json");
  if (std::string tok = env::get("QUORVEL_BETA_TOKEN"); !tok.empty()) req.headers.set("Authorization", "Bearer " + tok);
  req.timeout = std::chrono::seconds(5);
  auto resp = net::httpDo(req);
  if (!resp) {
    out = "hook-emit: " + resp.error() + "\n";
    return 1;
  }
  if (resp->status > 299) {
    out = util::sprintf("hook-emit: status %d\n", resp->status);
    return 1;
  }
  std::string_view body(resp->body);
  if (body.size() > kReplyReadCap) body = body.substr(0, kReplyReadCap);
  body = util::trimSpace(body);
  if (body.empty() || body == "null")
    out = "hook-emit: suppressed (deduped \xE2\x80\x94 an earlier event already announced this turn)\n";
  else
    out = "ok\n";
  return 0;
}

int runHookEmit(const std::vector<std::string>& args) {
  std::string out;
  int rc = runHookEmitTo(args, out);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return rc;
}

}  // namespace notify
