// The HTTP server under the REST API: GNU libmicrohttpd's event loop on one thread of its
// own (epoll), a bounded pool of threads running the handler, and the limits that keep a
// crowd of slow, idle or oversized clients from taking the process's descriptors, memory
// or handlers. Owns its listen socket, its threads and its connections.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "restapi/http_message.h"

namespace dz::restapi {

struct ServerLimits {
  unsigned connections = 0;        // in all, open at once
  unsigned perPeer = 0;            // from one peer address
  size_t memoryPerConnection = 0;  // request line, headers and buffers; bounds header size and count
  size_t maxBody = 0;              // a longer request body is refused
  std::chrono::seconds idleTimeout{0};
  std::chrono::milliseconds requestDeadline{
      0};  // to receive a whole request, from connect or the last answer
  unsigned handlerThreads = 0;
  unsigned eventThreads = 1;  // the library's own, each with its epoll set
};

// The limits of the REST service, the connections sized to the open-file limit so that
// descriptors remain for the logs and the enforcement points.
ServerLimits DefaultServerLimits();

// Runs on a handler thread, never on the event loop, so it may block.
using RequestHandler = std::function<void(const HttpRequest&, HttpResponse&)>;

class HttpServer {
 public:
  HttpServer(ServerLimits limits, RequestHandler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Listens on host:port (an IPv4 address; port 0 picks one) and starts serving. A port
  // already in use is an error: the socket never shares its port with another process.
  Status Start(const std::string& host, int port);
  // The port listened on, once started.
  int port() const { return port_; }
  // Stops accepting, lets the running handlers finish and closes every connection.
  void Stop();
  // Called about four times a second from the server's own thread while it runs; set
  // before Start.
  void setTick(std::function<void()> tick);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace dz::restapi
