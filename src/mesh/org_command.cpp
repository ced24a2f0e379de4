#include "mesh/org_command.hpp"

#include <charconv>
#include <cstdio>

#include "mesh/coordination.hpp"
#include "mesh/org_files.hpp"
#include "net/http_client.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"

namespace mesh {
namespace {

struct Printer {
  std::string* out;
  void line(const std::string& text) const {
    if (out) {
      *out += text + "\n";
    } else {
      std::fputs((text + "\n").c_str(), stdout);
      std::fflush(stdout);
    }
  }
};

struct BrokerReply {
  json body = json::object();  // an object, empty when the reply was not one
  int status = 0;
  std::string error;  // a transport failure or a refused URL
};

std::string orgBroker() {
  std::string v = env::get("QUORVEL_BETA_BROKER");
  if (v.empty()) return builtInBrokerURL();
  while (v.ends_with('/')) v.pop_back();
  return v;
}

// One call with the client's deadline. The URL check keeps the account and
// member token off plain http to anything but loopback.
BrokerReply callBroker(const std::string& method, const std::string& path, const json* body,
                       const std::vector<std::pair<std::string, std::string>>& headers) {
  BrokerReply out;
  std::string base = orgBroker();
  if (auto s = checkBrokerURL(base); !s) {
    out.error = s.error();
    return out;
  }
  net::ClientRequest req;
  req.method = method;
  req.url = base + path;
  req.timeout = kCoordinationTimeout;
  req.maxBody = 4u << 20;
  req.headers.set("Content-Type", "application/json");
  if (body) req.body = util::jsonEncode(*body);
  for (const auto& [k, v] : headers)
    if (!v.empty()) req.headers.set(k, v);
  auto res = net::httpDo(req);
  if (!res) {
    out.error = res.error();
    return out;
  }
  out.status = res->status;
  if (auto d = util::jsonDecodeFirst(res->body); d && d->is_object()) out.body = std::move(*d);
  return out;
}

std::vector<std::pair<std::string, std::string>> orgAuthHdr() {
  return {{"X-QZ-Account", loadAccount()}, {"X-QZ-Member-Token", loadMemberToken()}};
}

std::string text(const json& obj, const char* key) {
  const json* v = util::jfield(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// Prints why a call failed; true when it did.
bool orgFail(const Printer& say, const char* what, const BrokerReply& r) {
  if (!r.error.empty()) {
    say.line(util::sprintf("%s failed: %s", what, r.error.c_str()));
    return true;
  }
  if (r.status == 200) return false;
  say.line(util::sprintf("%s failed (%d): %s", what, r.status, text(r.body, "error").c_str()));
  return true;
}

// The value after the first occurrence of `flag` that has one.
std::optional<std::string> flag(const std::vector<std::string>& args, std::string_view name) {
  for (size_t i = 1; i + 1 < args.size(); i++)
    if (args[i] == name) return args[i + 1];
  return std::nullopt;
}

int usage(const Printer& say) {
  say.line("usage: agent org <init|invite|members|role|remove> [flags]");
  say.line("  init   [--account ID] [--label L]        bootstrap yourself as OWNER");
  say.line("  invite [--role member|admin] [--label L] [--ttl-min N]   mint a one-time invite");
  say.line("  members                                  list the roster");
  say.line("  role   --member <id> --role <role>       (owner) change a role");
  say.line("  remove --member <id>                     (owner/admin) drop a member");
  return 2;
}

int orgInit(const Printer& say, const std::vector<std::string>& args) {
  json body = {{"label", flag(args, "--label").value_or("")}};
  auto r = callBroker("POST", "/org/init", &body, {});
  if (orgFail(say, "org init", r)) return 1;
  saveMemberToken(text(r.body, "member_token"));
  saveAccountFile(text(r.body, "account"));
  say.line("Org created \xE2\x80\x94 you are the OWNER (member_id: " + text(r.body, "member_id") + ").");
  say.line("  Account (embed this in EACH PC's installer \xE2\x80\x94 treat it as a secret):");
  say.line("    " + text(r.body, "account"));
  say.line("  Member token + account saved locally. Re-pair this PC to join the org tenant:  agent pair");
  return 0;
}

int orgInvite(const Printer& say, const std::vector<std::string>& args) {
  long long minutes = 0;
  if (auto v = flag(args, "--ttl-min")) {
    long long n = 0;
    auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
    if (ec == std::errc() && p == v->data() + v->size()) minutes = n;
  }
  json body = {{"role", flag(args, "--role").value_or("member")},
               {"label", flag(args, "--label").value_or("")},
               {"ttl_minutes", minutes}};
  auto r = callBroker("POST", "/org/invite", &body, orgAuthHdr());
  if (orgFail(say, "org invite", r)) return 1;
  std::string code = text(r.body, "invite_code");
  say.line("Invite (role=" + text(r.body, "role") + ", one-time, expires " + text(r.body, "expires") + "):");
  say.line("");
  say.line("  " + code);
  say.line("");
  say.line("The colleague joins by installing Tarvik with it, e.g.:");
  say.line("  set QUORVEL_BETA_INVITE=" + code + " & agent pair");
  return 0;
}

int orgMembers(const Printer& say) {
  auto r = callBroker("GET", "/org/members", nullptr, orgAuthHdr());
  if (orgFail(say, "org members", r)) return 1;
  const json* list = util::jfield(r.body, "members");
  if (!list || !list->is_array()) {
    say.line("0 member(s):");
    return 0;
  }
  say.line(util::sprintf("%zu member(s):", list->size()));
  for (const auto& m : *list) {
    if (!m.is_object()) continue;
    say.line(
        util::sprintf("  %-14s  %-6s  %s", text(m, "id").c_str(), text(m, "role").c_str(), text(m, "label").c_str()));
  }
  return 0;
}

int orgRole(const Printer& say, const std::vector<std::string>& args) {
  auto member = flag(args, "--member"), role = flag(args, "--role");
  if (!member || !role) {
    say.line("usage: agent org role --member <id> --role <member|admin|owner>");
    return 2;
  }
  json body = {{"member_id", *member}, {"role", *role}};
  auto r = callBroker("POST", "/org/member/role", &body, orgAuthHdr());
  if (orgFail(say, "org role", r)) return 1;
  say.line("Role updated.");
  return 0;
}

int orgRemove(const Printer& say, const std::vector<std::string>& args) {
  auto member = flag(args, "--member");
  if (!member) {
    say.line("usage: agent org remove --member <id>");
    return 2;
  }
  json body = {{"member_id", *member}};
  auto r = callBroker("POST", "/org/member/remove", &body, orgAuthHdr());
  if (orgFail(say, "org remove", r)) return 1;
  say.line("Member removed.");
  return 0;
}

}  // namespace

std::string loadMemberToken() {
  if (std::string v(util::trimSpace(env::get("QUORVEL_BETA_MEMBER_TOKEN"))); !v.empty()) return v;
  return loadOrgText(memberTokenPath());
}

int runOrg(const std::vector<std::string>& args, std::string* out) {
  Printer say{out};
  if (args.empty()) return usage(say);
  const std::string& sub = args[0];
  if (sub == "init") return orgInit(say, args);
  if (sub == "invite") return orgInvite(say, args);
  if (sub == "members") return orgMembers(say);
  if (sub == "role") return orgRole(say, args);
  if (sub == "remove") return orgRemove(say, args);
  return usage(say);
}

}  // namespace mesh
