#include <gtest/gtest.h>

#include "net/recorder.hpp"
#include "net/reply.hpp"
#include "util/json.hpp"

TEST(JsonReply, EmptyMapAndEscapes) {
  net::ResponseRecorder w;
  w.header().set("Content-Type", "text/html");
  net::writeJSON(w, json::object());
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.body(), "{}\n");
  EXPECT_EQ(w.headers().get("Content-Type"), "application/json");

  net::ResponseRecorder w2;
  w2.writeHeader(404);
  net::writeJSON(w2, json{{"e", "<a>&"}});
  EXPECT_EQ(w2.code(), 404);
  EXPECT_EQ(w2.body(), "{\"e\":\"\\u003ca\\u003e\\u0026\"}\n");
}
