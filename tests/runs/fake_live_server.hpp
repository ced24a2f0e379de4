#pragma once
// A scripted stand-in for the Gemini Live service: WebSocket over TLS on
// 127.0.0.1 with the test CA's certificate (or one no test trusts). Each
// connection runs the test's script; frames the client sent are recorded.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace fake_live {

class Conn {
 public:
  virtual ~Conn() = default;
  // The next text or binary message from the client ("" once it is gone).
  virtual std::string read() = 0;
  virtual void sendText(const std::string& s) = 0;
  virtual void sendBinary(const std::string& s) = 0;
};

class Server {
 public:
  using Script = std::function<void(Conn&)>;
  // `trusted`: a certificate of the test CA; otherwise a self-signed one.
  explicit Server(Script script, bool trusted = true);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // "wss://127.0.0.1:<port>/ws/live" (the client adds "?key=...").
  std::string url() const;
  // Every message the client sent, in order, over all connections.
  std::vector<std::string> received() const;
  // The request target of the latest connection (path and query).
  std::string target() const;
  int connections() const;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

// The test CA's certificate file.
std::string caFile();

}  // namespace fake_live
