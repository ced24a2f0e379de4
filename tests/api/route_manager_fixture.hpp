#pragma once
// The full route table over a real session manager whose consoles are bash
// shells with fake harness tools first on PATH, and a fabric store in the
// test's folder. Requests go through the table as a client on loopback would
// send them.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../identity/access_fixture.hpp"
#include "api/routes.hpp"
#include "fabric/fabric_store.hpp"
#include "fixtures/fakecli.hpp"
#include "net/mux.hpp"
#include "net/recorder.hpp"
#include "runs/run_seeding.hpp"
#include "session/manager.hpp"

namespace api_test {

class RouteManagerFixture : public identity_test::AccessFixture {
 protected:
  explicit RouteManagerFixture(std::vector<std::string> toolNames) : toolNames_(std::move(toolNames)) {}

  void SetUp() override {
    AccessFixture::SetUp();
    tools.emplace(toolNames_);
    setEnv("SHELL", "/bin/bash");
    setEnv("PS1", "$ ");
    setEnv("XDG_STATE_HOME", tools->root() + "/state");
    setEnv("QUORVEL_BETA_STATE", dir.file("sessions"));
    setEnv("QUORVEL_BETA_WEBROOT", dir.file("webroot"));
    std::filesystem::create_directories(dir.file("webroot"));
    beforeManager();
    fabricStore = fabric::loadFabricStore(dir.file("state/fabric_v1.json"));
    m = session::NewManager();
    mux.emplace(api::routes(*m, {fabricStore, stores}));
  }
  void TearDown() override {
    mux.reset();
    for (const auto& s : m->List()) m->Remove(s->ID);
    // A run's seeder holds its session, whose console lives on the manager's
    // loops: it must be done before they go.
    EXPECT_TRUE(runs::waitSeedersDone(std::chrono::seconds(10)));
    m.reset();
    fabricStore.reset();
    tools.reset();
    AccessFixture::TearDown();
  }
  // What a fixture sets up before the manager and its routes are made.
  virtual void beforeManager() {}

  net::ResponseRecorder call(const std::string& method, const std::string& target,
                             const std::string& token = identity_test::kOwner, const std::string& body = "") {
    net::ResponseRecorder w;
    auto r = req(method, target, token, "127.0.0.1:5000", body);
    mux->serve(w, r);
    return w;
  }

  std::optional<fakecli::FakeTools> tools;
  fabric::fabricStorePtr fabricStore;  // the table's
  session::ManagerPtr m;
  std::optional<net::Mux> mux;

 private:
  std::vector<std::string> toolNames_;
};

}  // namespace api_test
