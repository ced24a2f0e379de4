/*
 * Runs handlers through the crash wrapper and checks what reaches the client and the diagnostics
 * folder. With diagnostics off, an exception passes through to the caller; with them on, it
 * becomes a JSON 500 and one report file. A handler that does not throw keeps its own reply.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "agent/diagnostics.hpp"
#include "net/recorder.hpp"
#include "util/env.hpp"
#include "util/temp_dir.hpp"

TEST(CrashWrapper, ReportAnd500OnlyWithDiagnosticsOn) {
  TempDir t;
  env::ScopedOverride dir("TARVIK_DIAGNOSTICS_DIR", t.path);
  auto h = agent::withCrashDiagnostics([](net::ResponseWriter&, net::Request&) { throw std::runtime_error("boom"); });
  {
    env::ScopedOverride off("TARVIK_DIAGNOSTICS", std::nullopt);
    net::ResponseRecorder w;
    auto r = net::makeRequest("GET", "/api/x");
    EXPECT_THROW(h(w, r), std::runtime_error);
    EXPECT_FALSE(w.headerWritten());
    // The folder must still be empty here, or the count of one at the end would not prove which
    // call wrote the report.
    EXPECT_TRUE(std::filesystem::is_empty(t.path));
  }
  // The capital letter shows that the switch is read without regard to case.
  env::ScopedOverride on("TARVIK_DIAGNOSTICS", "Yes");
  net::ResponseRecorder w;
  auto r = net::makeRequest("GET", "/api/x");
  h(w, r);
  EXPECT_EQ(w.code(), 500);
  EXPECT_EQ(w.body(), R"({"error":"internal error"})");
  EXPECT_EQ(w.headers().get("Content-Type"), "application/json");
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(t.path)) {
    ++files;
    EXPECT_TRUE(e.path().filename().string().starts_with("crash-"));
  }
  EXPECT_EQ(files, 1);
}

TEST(CrashWrapper, PassesNormalRepliesThrough) {
  env::ScopedOverride on("TARVIK_DIAGNOSTICS", "1");
  auto h = agent::withCrashDiagnostics([](net::ResponseWriter& w, net::Request&) { w.write("ok"); });
  net::ResponseRecorder w;
  auto r = net::makeRequest("GET", "/");
  h(w, r);
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.body(), "ok");
}
