// File transfer speed against plain tools in the same run:
//   - the SHA-256 of a large file against `sha256sum`;
//   - a download from "/api/files/get" with curl against nginx serving the
//     same file (when nginx is installed);
//   - an upload in resumed parts against the same upload in one part.
// Sizes: BENCH_SHA_MIB (default 2048), BENCH_XFER_MIB (default 1024).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "files/handlers.hpp"
#include "files/request_auth.hpp"
#include "identity/stores.hpp"
#include "net/server.hpp"
#include "util/env.hpp"
#include "util/file_sha256.hpp"
#include "util/process_run.hpp"
#include "util/strings.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kToken = "bench-token";

double secondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Anything that does not parse to a number above zero gives `def`, so a size of 0 or a negative
// one cannot be asked for.
int64_t envMiB(const char* name, int64_t def) {
  auto v = util::parseInt(env::get(name));
  return v && *v > 0 ? *v : def;
}

void makeFile(const std::string& path, int64_t mib) {
  std::vector<char> buf(1 << 20);
  // The pattern is worked out once for a 1 MiB buffer and reused, which keeps making a file of a
  // gigabyte or more cheap.
  for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<char>((i * 2654435761u) >> 13);
  std::ofstream f(path, std::ios::binary);
  for (int64_t i = 0; i < mib; ++i) {
    // Stamps the block with the low byte of its number, so neighbouring blocks differ; the stamp
    // comes round again after 256 blocks.
    buf[0] = static_cast<char>(i);
    f.write(buf.data(), static_cast<std::streamsize>(buf.size()));
  }
}

// Wall time of one command in seconds, from before the process starts until it has ended, so a
// tool's figure includes its own start-up. A failure is reported on stderr and the elapsed time is
// still returned.
double run(const std::vector<std::string>& argv) {
  util::ProcessOptions o;
  o.argv = argv;
  o.timeout = std::chrono::minutes(10);
  auto t0 = Clock::now();
  auto r = util::runProcess(o);
  double s = secondsSince(t0);
  if (!r.ok()) std::fprintf(stderr, "%s failed: %s %s\n", argv[0].c_str(), r.startError.c_str(), r.err.c_str());
  return s;
}

// The minimum is taken because other load on the machine can slow a run but not speed it up. The
// starting value of 1e9 seconds is what comes back when `n` is 0.
double best(int n, const std::function<double()>& f) {
  double b = 1e9;
  for (int i = 0; i < n; ++i) b = std::min(b, f());
  return b;
}

void benchSha(const std::string& dir) {
  int64_t mib = envMiB("BENCH_SHA_MIB", 2048);
  std::string path = dir + "/sha.bin";
  makeFile(path, mib);
  run({"cat", path});  // warm the page cache for both
  // Runs inside this process, while `sha256sum` below also pays for a process start; with a file
  // this large that share is small.
  double ours = best(3, [&] {
    auto t0 = Clock::now();
    auto d = util::fileSHA256(path);
    if (!d) std::fprintf(stderr, "fileSHA256: %s\n", d.error().c_str());
    return secondsSince(t0);
  });
  double tool = best(3, [&] { return run({"sha256sum", path}); });
  std::printf("sha256 of %lld MiB: fileSHA256 %.2f s, sha256sum %.2f s, ratio %.3f (aim: <= 1.05)\n", (long long)mib,
              ours, tool, ours / tool);
  std::filesystem::remove(path);
}

// Looks at two fixed paths and not at the PATH. An empty result makes startNginx return 0, which
// turns the comparison off.
std::string findNginx() {
  for (const char* p : {"/usr/sbin/nginx", "/usr/bin/nginx"})
    if (::access(p, X_OK) == 0) return p;
  return "";
}

// nginx on a loopback port serving `dir`; returns its pid (0 when absent).
pid_t startNginx(const std::string& dir, const std::string& work, int port) {
  std::string bin = findNginx();
  if (bin.empty()) return 0;
  std::filesystem::create_directories(work + "/logs");
  // "daemon off" keeps nginx in the forked process, so the pid returned here is the one that the
  // caller's kill and waitpid reach. Logs, pid file and temporary paths all point into `work`, so
  // nothing is needed from the system's nginx folders.
  std::ofstream(work + "/nginx.conf") << "daemon off; worker_processes 1; pid " << work << "/nginx.pid; error_log "
                                      << work << "/logs/error.log;\n"
                                      << "events {}\nhttp { access_log off; sendfile on; tcp_nopush on;\n"
                                      << "client_body_temp_path " << work << "/tmp; proxy_temp_path " << work
                                      << "/tmp; fastcgi_temp_path " << work << "/tmp; uwsgi_temp_path " << work
                                      << "/tmp; scgi_temp_path " << work << "/tmp;\n"
                                      << "server { listen 127.0.0.1:" << port << "; root " << dir << "; } }\n";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(bin.c_str(), bin.c_str(), "-p", work.c_str(), "-c", (work + "/nginx.conf").c_str(), (char*)nullptr);
    ::_exit(127);
  }
  ::usleep(500000);
  // A failed fork gives -1 here, so callers must test for a pid above zero and not just for a
  // non-zero one.
  return pid;
}

void benchTransfer(const std::string& dir) {
  int64_t mib = envMiB("BENCH_XFER_MIB", 1024);
  std::string file = dir + "/root/big.bin";
  std::filesystem::create_directories(dir + "/root/in");
  makeFile(file, mib);
  // The overrides must come before the stores and the server are made, and they stay in force
  // until this function returns. Downloads are read from `root`; the write root is its subfolder
  // `in`, where the uploads below are sent.
  env::ScopedOverride roots("QUORVEL_BETA_FILES_ROOTS", dir + "/root");
  env::ScopedOverride wroots("QUORVEL_BETA_FILES_WRITE_ROOTS", dir + "/root/in");
  env::ScopedOverride uploads("QUORVEL_BETA_UPLOADS", dir + "/root/uploads");
  // The real token layer, with the bench's token as the owner's and its
  // state (registry, audit log) kept in the bench's folder.
  env::ScopedOverride token("QUORVEL_BETA_TOKEN", std::string(kToken));
  env::ScopedOverride tokenFile("QUORVEL_BETA_TOKEN_FILE", std::nullopt);
  env::ScopedOverride delay("QUORVEL_BETA_AUTH_DELAY_MS", "0");
  env::ScopedOverride state("XDG_STATE_HOME", dir + "/state");
  auto stores = identity::makeStores(dir + "/state/devices.json", dir + "/state/audit.json");
  // Port 0 lets the system pick a free port, which is why the address is asked of the server
  // afterwards. Any path other than the put route goes to the get handler.
  auto srv =
      net::Server::start("127.0.0.1:0", identity::withStores(stores, [](net::ResponseWriter& w, net::Request& r) {
                           if (r.path == "/api/files/put") return files::handleFilesPut(w, r);
                           files::handleFilesGet(w, r);
                         }));
  if (!srv) {
    std::fprintf(stderr, "server: %s\n", srv.error().c_str());
    return;
  }
  std::string base = "http://" + (*srv)->addr();
  std::string auth = std::string("Authorization: Bearer ") + kToken;
  // The body goes to /dev/null, so the time holds no disk writes by curl; the nginx download is
  // fetched the same way.
  double ours = best(3, [&] {
    return run({"curl", "-sS", "-o", "/dev/null", "-H", auth, base + "/api/files/get?path=" + file});
  });
  std::printf("download of %lld MiB: /api/files/get %.2f s (%.0f MiB/s)\n", (long long)mib, ours, mib / ours);
  // This port is fixed and must match the two nginx URLs below.
  pid_t ng = startNginx(dir + "/root", dir + "/nginx", 18931);
  if (ng > 0) {
    // Prints status and size for the reader to compare, because curl without its fail option exits
    // with 0 even on an HTTP error, which `run` would not report. For the default 1024 MiB both
    // lines should read "200 1073741824".
    auto check = [&](const std::string& url, const std::vector<std::string>& extra) {
      util::ProcessOptions o;
      o.argv = {"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code} %{size_download}"};
      o.argv.insert(o.argv.end(), extra.begin(), extra.end());
      o.argv.push_back(url);
      std::printf("  check %s: %s\n", url.c_str(), util::runProcess(o).out.c_str());
    };
    check(base + "/api/files/get?path=" + file, {"-H", auth});
    check("http://127.0.0.1:18931/big.bin", {});
    double theirs = best(3, [&] { return run({"curl", "-sS", "-o", "/dev/null", "http://127.0.0.1:18931/big.bin"}); });
    // Both sides send the same number of bytes, so the ratio of speeds is the inverse ratio of
    // times: 1.5 s for nginx and 2.0 s for ours print 75%.
    std::printf("download of %lld MiB: nginx %.2f s (%.0f MiB/s); ours at %.0f%% of nginx (aim: >= 70%%)\n",
                (long long)mib, theirs, mib / theirs, 100 * theirs / ours);
    ::kill(ng, SIGTERM);
    ::waitpid(ng, nullptr, 0);
  } else {
    std::printf("download: nginx not installed, no comparison\n");
  }
  std::printf("download over LAN TLS: not measured (no LAN TLS listener in this build)\n");

  // Upload: one part, then four resumed parts of the same file.
  const int parts = 4;
  // Rounds down to whole MiB: 1023 MiB gives four parts of 255, so 1020 MiB are uploaded and
  // reported. The size has to be at least 4 MiB for the parts to hold data.
  int64_t partMiB = mib / parts;
  std::vector<std::string> partFiles;
  for (int i = 0; i < parts; ++i) {
    std::string p = dir + "/part" + std::to_string(i);
    // dd counts `skip` and `count` in blocks of 1 MiB, so with 256 MiB parts, part 2 skips 512
    // blocks.
    run({"dd", "if=" + file, "of=" + p, "bs=1M", "skip=" + std::to_string(i * partMiB),
         "count=" + std::to_string(partMiB), "status=none"});
    partFiles.push_back(p);
  }
  std::string whole = dir + "/whole.bin";
  // The whole is joined from the parts, not taken from the big file, so both uploads send
  // identical bytes even after rounding. The shell sorts the names, which gives the right order
  // while part numbers have a single digit.
  run({"sh", "-c", "cat " + dir + "/part* > " + whole});
  // Shared by both uploads, so no run meets a file left by an earlier one: the targets are one0 to
  // one2, then res3 to res5.
  int n = 0;
  double one = best(3, [&] {
    std::string dst = dir + "/root/in/one" + std::to_string(n++);
    return run(
        {"curl", "-sS", "-o", "/dev/null", "-H", auth, "-T", whole, "-X", "POST", base + "/api/files/put?path=" + dst});
  });
  double resumed = best(3, [&] {
    std::string dst = dir + "/root/in/res" + std::to_string(n++);
    auto t0 = Clock::now();
    // Parts go up strictly in order, each with its own curl process and connection, and that cost
    // is part of the measured time. The shift applies after the multiplication and turns MiB into
    // bytes: with 256 MiB parts, part 1 has off=268435456 and total=1073741824.
    for (int i = 0; i < parts; ++i)
      run({"curl", "-sS", "-o", "/dev/null", "-H", auth, "-T", partFiles[i], "-X", "POST",
           base + "/api/files/put?path=" + dst + "&off=" + std::to_string(int64_t(i) * partMiB << 20) +
               "&total=" + std::to_string(int64_t(parts) * partMiB << 20)});
    return secondsSince(t0);
  });
  std::printf("upload of %lld MiB: one part %.2f s, %d resumed parts %.2f s, ratio %.3f\n",
              (long long)(parts * partMiB), one, parts, resumed, resumed / one);
  (*srv)->stop();
}

}  // namespace

int main() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "bench-files-XXXXXX").string();
  // mkdtemp fills in the X's in place, so from here on `tmpl` holds the real path.
  if (!::mkdtemp(tmpl.data())) return 1;
  // nginx's workers run as another user and must read the files.
  ::chmod(tmpl.c_str(), 0755);
  // The hash file is deleted before the transfer files are made, so the two sets do not take up
  // disk space together.
  benchSha(tmpl);
  benchTransfer(tmpl);
  std::filesystem::remove_all(tmpl);
  return 0;
}
