// The REST API's HTTP server over libmicrohttpd. The library parses on its event thread;
// a full request suspends its connection and goes to a handler thread, which leaves the
// answer in the request and resumes the connection; the event thread then sends it. A
// reaper ends connections whose request has not arrived in time: the library's own
// time-out only counts silence, and a client sending a byte every few seconds is never
// silent.
#include "restapi/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <microhttpd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "platform/log.h"

namespace dz::restapi {
namespace {

using Clock = std::chrono::steady_clock;

// Descriptors kept out of the server's reach for the logs, the capture, the databases,
// the DNS sockets and the connections to the enforcement points.
constexpr rlim_t kReservedDescriptors = 256;
constexpr unsigned kMaxConnections = 2000;
constexpr unsigned kMaxPerPeer = 128;
constexpr auto kReaperPeriod = std::chrono::milliseconds(250);
constexpr char kDefaultType[] = "text/plain; charset=utf-8";

// One TCP connection, known from its start notification to its close notification.
struct Connection {
  int fd = -1;
  Clock::time_point deadline;
  bool awaitingRequest = true;
};

// One request, from its request line to the end of its answer.
struct PendingRequest {
  std::string target;
  bool headersSeen = false;
  size_t bodyBytes = 0;
  HttpRequest request;
  MHD_Connection* connection = nullptr;
  bool answered = false;           // by the handler thread, before it resumes the connection
  MHD_Response* answer = nullptr;  // null when it could not be built
  unsigned answerStatus = 0;
};

std::string PeerAddress(MHD_Connection* c) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (!info || !info->client_addr) return {};
  char text[INET6_ADDRSTRLEN] = "";
  if (info->client_addr->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(info->client_addr)->sin_addr, text, sizeof text);
  } else if (info->client_addr->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(info->client_addr)->sin6_addr, text,
              sizeof text);
  }
  return text;
}

MHD_Result AddHeader(void* cls, MHD_ValueKind, const char* key, size_t keySize, const char* value,
                     size_t valueSize) {
  auto* headers = static_cast<HeaderList*>(cls);
  headers->emplace_back(std::string(key, keySize), value ? std::string(value, valueSize) : std::string());
  return MHD_YES;
}

MHD_Response* BuildAnswer(const HttpResponse& r) {
  MHD_Response* answer =
      MHD_create_response_from_buffer(r.body.size(), const_cast<char*>(r.body.data()), MHD_RESPMEM_MUST_COPY);
  if (!answer) return nullptr;
  for (const auto& [name, value] : r.headers) MHD_add_response_header(answer, name.c_str(), value.c_str());
  if (!r.contentType.empty()) {
    MHD_add_response_header(answer, MHD_HTTP_HEADER_CONTENT_TYPE, r.contentType.c_str());
  } else if (!r.body.empty() && !FindHeader(r.headers, MHD_HTTP_HEADER_CONTENT_TYPE)) {
    MHD_add_response_header(answer, MHD_HTTP_HEADER_CONTENT_TYPE, kDefaultType);
  }
  return answer;
}

MHD_Result QueueText(MHD_Connection* c, unsigned status, std::string_view text) {
  HttpResponse r;
  r.status = static_cast<int>(status);
  r.body = std::string(text);
  MHD_Response* answer = BuildAnswer(r);
  if (!answer) return MHD_NO;
  const MHD_Result queued = MHD_queue_response(c, status, answer);
  MHD_destroy_response(answer);
  return queued;
}

bool IsToken(std::string_view name) {
  constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!std::isalnum(c) && kSymbols.find(static_cast<char>(c)) == std::string_view::npos) return false;
  }
  return true;
}

// What the library lets through but a proxy in front of us could read otherwise: a header
// name that is no token ("X-Auth-Token : k") or two lengths for one body.
bool Malformed(MHD_Connection* c) {
  HeaderList headers;
  MHD_get_connection_values_n(c, MHD_HEADER_KIND, AddHeader, &headers);
  int lengths = 0;
  for (const auto& [name, value] : headers) {
    if (!IsToken(name)) return true;
    if (FindHeader({{name, value}}, MHD_HTTP_HEADER_CONTENT_LENGTH)) ++lengths;
  }
  return lengths > 1;
}

struct ParsedField {
  const char* value;
  size_t valueSize;
  const char* name;
};

MHD_Result AddField(void* cls, MHD_ValueKind, const char* key, size_t, const char* value, size_t valueSize) {
  static_cast<std::vector<ParsedField>*>(cls)->push_back({value, valueSize, key});
  return MHD_YES;
}

// The library keeps the target and the header values as C strings in place in its read
// buffer, so a NUL byte ends one early and the bytes after it vanish: "key\0junk" would
// read as "key". Every byte received must be part of what was parsed: each line ends right
// after its value (CRLF or LF), and the header block right after the last line.
bool LostBytes(MHD_Connection* c, const char* method, const char* version, size_t targetSize) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_REQUEST_HEADER_SIZE);
  if (!info) return true;
  const size_t methodSize = std::strlen(method);
  if (version != method + methodSize + 1 + targetSize + 1) return true;
  std::vector<ParsedField> fields;
  MHD_get_connection_values_n(c, MHD_HEADER_KIND, AddField, &fields);
  const auto lineBreak = [](ptrdiff_t gap) { return gap == 1 || gap == 2; };
  const char* lineEnd = version + std::strlen(version);
  for (const ParsedField& f : fields) {
    if (!lineBreak(f.name - lineEnd) || f.value < f.name) return true;
    lineEnd = f.value + f.valueSize;
  }
  const ptrdiff_t rest = method + info->header_size - lineEnd;
  return rest < 2 || rest > 4;
}

// A declared body over the bound; a chunked one is counted as it arrives.
bool BodyRefused(MHD_Connection* c, size_t maxBody) {
  const char* length = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
  if (!length) return false;
  size_t value = 0;
  const char* end = length + std::strlen(length);
  const auto [ptr, ec] = std::from_chars(length, end, value);
  return ec != std::errc() || ptr != end || value > maxBody;
}

Result<int> Listen(const std::string& host, int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
    return Error{"not an IPv4 address: " + host, ErrorKind::Parse};
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Error{std::strerror(errno), ErrorKind::Io};
  // SO_REUSEADDR only: with SO_REUSEPORT a second process could share the port and take
  // half of its connections, where a busy port must be an error.
  const int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    const int saved = errno;
    ::close(fd);
    return Error{std::strerror(saved), ErrorKind::Io};
  }
  return fd;
}

int BoundPort(int fd) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
  return ntohs(address.sin_port);
}

}  // namespace

ServerLimits DefaultServerLimits() {
  rlimit files{};
  rlim_t open = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) open = files.rlim_cur;
  const rlim_t room = open > 2 * kReservedDescriptors ? open - kReservedDescriptors : open / 2;
  ServerLimits limits;
  limits.connections = static_cast<unsigned>(std::min<rlim_t>(kMaxConnections, room));
  limits.perPeer = std::min(kMaxPerPeer, std::max(1u, limits.connections / 4));
  // Room for a request line and headers of a few KiB; a header bomb gets 431 at this size.
  limits.memoryPerConnection = 16 * 1024;
  limits.maxBody = 8 * 1024;
  limits.idleTimeout = std::chrono::seconds(15);
  limits.requestDeadline = std::chrono::seconds(5);
  limits.handlerThreads = 64;
  // One event thread parsed about half of what the old thread-per-connection server
  // answered under wrk; the library shares the connections out among these.
  limits.eventThreads = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
  return limits;
}

struct HttpServer::Impl {
  Impl(ServerLimits l, RequestHandler h) : limits(l), handler(std::move(h)) {}

  ServerLimits limits;
  RequestHandler handler;
  std::function<void()> tick;
  MHD_Daemon* daemon = nullptr;

  // Open connections, for the reaper. An entry leaves in the close notification, before
  // the library closes the descriptor, under this lock: a shutdown never hits a reused one.
  std::mutex connectionsMutex;
  std::unordered_set<Connection*> connections;

  // Full requests waiting for a handler thread.
  std::mutex jobsMutex;
  std::condition_variable jobsReady;
  std::deque<PendingRequest*> jobs;
  bool stopping = false;
  std::vector<std::thread> workers;

  std::mutex reaperMutex;
  std::condition_variable reaperWake;
  bool reaperStop = false;
  std::thread reaper;

  static Connection* ConnectionOf(MHD_Connection* c) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info ? static_cast<Connection*>(info->socket_context) : nullptr;
  }

  void SetAwaiting(MHD_Connection* c, bool awaiting) {
    Connection* entry = ConnectionOf(c);
    if (!entry) return;
    std::lock_guard lock(connectionsMutex);
    entry->awaitingRequest = awaiting;
    entry->deadline = Clock::now() + limits.requestDeadline;
  }

  static void OnConnection(void* cls, MHD_Connection* c, void** socketContext,
                           MHD_ConnectionNotificationCode code) {
    Impl& self = *static_cast<Impl*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
      auto* entry = new Connection{info ? info->connect_fd : -1, Clock::now() + self.limits.requestDeadline};
      // Answers leave in more than one write; without this the last waits for an ACK.
      const int yes = 1;
      if (entry->fd >= 0) ::setsockopt(entry->fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      {
        std::lock_guard lock(self.connectionsMutex);
        self.connections.insert(entry);
      }
      *socketContext = entry;
      return;
    }
    auto* entry = static_cast<Connection*>(*socketContext);
    if (!entry) return;
    {
      std::lock_guard lock(self.connectionsMutex);
      self.connections.erase(entry);
    }
    delete entry;
    *socketContext = nullptr;
  }

  // The raw target is only seen here: the access handler gets it decoded and cut at "?".
  static void* OnRequestLine(void*, const char* uri, MHD_Connection*) {
    auto* pending = new PendingRequest;
    pending->target = uri ? uri : "";
    return pending;
  }

  static void OnCompleted(void* cls, MHD_Connection* c, void** conCls, MHD_RequestTerminationCode) {
    Impl& self = *static_cast<Impl*>(cls);
    auto* pending = static_cast<PendingRequest*>(*conCls);
    *conCls = nullptr;
    if (pending && pending->answer) MHD_destroy_response(pending->answer);
    delete pending;
    self.SetAwaiting(c, true);
  }

  static MHD_Result OnAccess(void* cls, MHD_Connection* c, const char*, const char* method,
                             const char* version, const char*, size_t* uploadSize, void** conCls) {
    Impl& self = *static_cast<Impl*>(cls);
    auto* pending = static_cast<PendingRequest*>(*conCls);
    if (!pending) return MHD_NO;
    if (pending->answered) {
      if (!pending->answer) return MHD_NO;
      const MHD_Result queued = MHD_queue_response(c, pending->answerStatus, pending->answer);
      MHD_destroy_response(pending->answer);
      pending->answer = nullptr;
      return queued;
    }
    if (!pending->headersSeen) {
      pending->headersSeen = true;
      if (Malformed(c) || LostBytes(c, method, version, pending->target.size())) {
        return QueueText(c, MHD_HTTP_BAD_REQUEST, "Bad Request");
      }
      if (BodyRefused(c, self.limits.maxBody))
        return QueueText(c, MHD_HTTP_CONTENT_TOO_LARGE, "Request body too large");
      return MHD_YES;
    }
    if (*uploadSize != 0) {
      // No route reads a body: count it and drop it; a chunked one past the bound ends the connection.
      pending->bodyBytes += *uploadSize;
      *uploadSize = 0;
      return pending->bodyBytes > self.limits.maxBody ? MHD_NO : MHD_YES;
    }
    if (pending->connection) return MHD_YES;  // already with a handler
    self.SetAwaiting(c, false);
    HttpRequest& request = pending->request;
    request.method = method;
    request.target = pending->target;
    request.path = DecodeTargetPath(pending->target);
    request.peer = PeerAddress(c);
    MHD_get_connection_values_n(c, MHD_HEADER_KIND, AddHeader, &request.headers);
    pending->connection = c;
    // Suspended before a handler thread can see it, so its resume never comes first.
    MHD_suspend_connection(c);
    if (self.Submit(pending)) return MHD_YES;
    Finish(pending, HttpResponse{MHD_HTTP_SERVICE_UNAVAILABLE, {}, "", "Service stopping"});
    return MHD_YES;
  }

  bool Submit(PendingRequest* pending) {
    {
      std::lock_guard lock(jobsMutex);
      if (stopping) return false;
      jobs.push_back(pending);
    }
    jobsReady.notify_one();
    return true;
  }

  // The resumed connection calls the access handler again, which sends the answer; the
  // request may be gone as soon as the resume returns.
  static void Finish(PendingRequest* pending, const HttpResponse& response) {
    pending->answerStatus = static_cast<unsigned>(response.status);
    pending->answer = BuildAnswer(response);
    pending->answered = true;
    MHD_resume_connection(pending->connection);
  }

  void Work() {
    while (true) {
      PendingRequest* pending = nullptr;
      {
        std::unique_lock lock(jobsMutex);
        jobsReady.wait(lock, [&] { return stopping || !jobs.empty(); });
        if (jobs.empty()) return;
        pending = jobs.front();
        jobs.pop_front();
      }
      HttpResponse response;
      try {
        handler(pending->request, response);
      } catch (const std::exception& e) {
        log::Error().Err(e.what()).Msg("REST API: request failed");
        response = HttpResponse{500, {}, "", ""};
      }
      Finish(pending, response);
    }
  }

  void EndLateConnections() {
    const Clock::time_point now = Clock::now();
    std::lock_guard lock(connectionsMutex);
    for (Connection* entry : connections) {
      if (!entry->awaitingRequest || now < entry->deadline || entry->fd < 0) continue;
      // Never close(): the library owns the descriptor and closes it when it sees the end.
      ::shutdown(entry->fd, SHUT_RDWR);
      entry->deadline = Clock::time_point::max();
    }
  }

  void Reap() {
    while (true) {
      {
        std::unique_lock lock(reaperMutex);
        if (reaperWake.wait_for(lock, kReaperPeriod, [&] { return reaperStop; })) return;
      }
      EndLateConnections();
      if (tick) tick();
    }
  }
};

HttpServer::HttpServer(ServerLimits limits, RequestHandler handler)
    : impl_(std::make_unique<Impl>(limits, std::move(handler))) {}

HttpServer::~HttpServer() { Stop(); }

void HttpServer::setTick(std::function<void()> tick) { impl_->tick = std::move(tick); }

Status HttpServer::Start(const std::string& host, int port) {
  Result<int> listening = Listen(host, port);
  if (!listening) return listening.error();
  Impl& s = *impl_;
  const ServerLimits& l = s.limits;
  const unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME;
  s.daemon = MHD_start_daemon(
      flags, 0, nullptr, nullptr, &Impl::OnAccess, &s, MHD_OPTION_LISTEN_SOCKET, *listening,
      MHD_OPTION_CONNECTION_LIMIT, l.connections, MHD_OPTION_PER_IP_CONNECTION_LIMIT, l.perPeer,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, l.memoryPerConnection, MHD_OPTION_CONNECTION_TIMEOUT,
      static_cast<unsigned>(l.idleTimeout.count()), MHD_OPTION_NOTIFY_CONNECTION, &Impl::OnConnection, &s,
      MHD_OPTION_URI_LOG_CALLBACK, &Impl::OnRequestLine, &s, MHD_OPTION_NOTIFY_COMPLETED, &Impl::OnCompleted,
      &s, MHD_OPTION_STRICT_FOR_CLIENT, 1, MHD_OPTION_THREAD_POOL_SIZE, l.eventThreads, MHD_OPTION_END);
  if (!s.daemon) {
    // The socket is left open: whether the library closed it on this path is not stated.
    return Error{"the HTTP server did not start", ErrorKind::Other};
  }
  port_ = BoundPort(*listening);
  for (unsigned i = 0; i < l.handlerThreads; ++i) s.workers.emplace_back([&s] { s.Work(); });
  s.reaper = std::thread([&s] { s.Reap(); });
  return Status::Ok();
}

void HttpServer::Stop() {
  Impl& s = *impl_;
  if (!s.daemon) return;
  {
    std::lock_guard lock(s.jobsMutex);
    s.stopping = true;
  }
  s.jobsReady.notify_all();
  // Every queued request is answered and resumed before the workers end: the library must
  // not be stopped with a connection still suspended.
  for (std::thread& worker : s.workers) worker.join();
  s.workers.clear();
  {
    std::lock_guard lock(s.reaperMutex);
    s.reaperStop = true;
  }
  s.reaperWake.notify_all();
  s.reaper.join();
  MHD_stop_daemon(s.daemon);
  s.daemon = nullptr;
}

}  // namespace dz::restapi
