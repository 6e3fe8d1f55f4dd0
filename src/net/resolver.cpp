#include "net/resolver.hpp"

#include <ares.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <utility>

#include "net/deadline.hpp"

namespace brisel::net {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

class ResolveCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "brisel.resolve"; }
  std::string message(int ev) const override {
    switch (static_cast<ResolveErrc>(ev)) {
      case ResolveErrc::kNotFound:
        return "name not found";
      case ResolveErrc::kFailed:
        return "name lookup failed";
      case ResolveErrc::kTimeout:
        return "name lookup timed out";
      case ResolveErrc::kCancelled:
        return "name lookup cancelled";
    }
    return "name lookup error";
  }
};

// The library keeps process-wide state of its own; it is set up once, by
// whichever resolver comes first (a function-local static is initialised
// exactly once, even when threads race for it).
bool library_ready() {
  static const bool kReady = ares_library_init(ARES_LIB_INIT_ALL) == ARES_SUCCESS;
  return kReady;
}

constexpr const char* kResolvConf = "/etc/resolv.conf";

// What tells that resolv.conf has changed since a channel read it.
struct ConfStamp {
  bool present = false;
  std::filesystem::file_time_type written{};
  std::uintmax_t size = 0;
  friend bool operator==(const ConfStamp&, const ConfStamp&) = default;
};

ConfStamp conf_stamp() {
  std::error_code ec;
  ConfStamp s;
  s.written = std::filesystem::last_write_time(kResolvConf, ec);
  if (ec) return {};
  s.size = std::filesystem::file_size(kResolvConf, ec);
  if (ec) return {};
  s.present = true;
  return s;
}

std::error_code error_of(int status) {
  switch (status) {
    case ARES_SUCCESS:
      return {};
    case ARES_ENOTFOUND:
    case ARES_ENODATA:
    case ARES_ENONAME:
    case ARES_EBADNAME:
      return ResolveErrc::kNotFound;
    case ARES_ECANCELLED:
    case ARES_EDESTRUCTION:
      return ResolveErrc::kCancelled;
    default:
      return ResolveErrc::kFailed;
  }
}

std::optional<asio::ip::address> address_of(const sockaddr* sa, std::size_t length) {
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
    sockaddr_in in{};
    std::memcpy(&in, sa, sizeof in);
    asio::ip::address_v4::bytes_type bytes{};
    std::memcpy(bytes.data(), &in.sin_addr, bytes.size());
    return asio::ip::address_v4(bytes);
  }
  if (sa->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, sa, sizeof in6);
    asio::ip::address_v6::bytes_type bytes{};
    std::memcpy(bytes.data(), &in6.sin6_addr, bytes.size());
    return asio::ip::address_v6(bytes, in6.sin6_scope_id);
  }
  return std::nullopt;
}

Resolved answer_of(int status, const ares_addrinfo* result) {
  Resolved r;
  r.ec = error_of(status);
  if (!r.ec && result != nullptr) {
    for (const ares_addrinfo_node* n = result->nodes; n != nullptr; n = n->ai_next) {
      const auto a = address_of(n->ai_addr, n->ai_addrlen);
      if (a && std::find(r.addresses.begin(), r.addresses.end(), *a) == r.addresses.end()) {
        r.addresses.push_back(*a);
      }
    }
  }
  if (!r.ec && r.addresses.empty()) r.ec = ResolveErrc::kNotFound;
  return r;
}

}  // namespace

const std::error_category& resolve_category() {
  static const ResolveCategory kCategory;
  return kCategory;
}

// ---- one lookup ----

struct Lookup::State {
  explicit State(const asio::any_io_executor& ex) : wake(ex) {}
  asio::steady_timer wake;
  std::optional<Resolved> answer;
  Deadline deadline;

  // The first call decides; later ones are dropped.
  void finish(Resolved r) {
    if (answer) return;
    answer = std::move(r);
    deadline.lift();
    wake.cancel();
  }
};

// ---- one channel: one configuration read, its sockets and its timer ----

namespace {

// Reads of one socket after it was reported readable, at most.
constexpr int kReadRounds = 64;

class Channel : public std::enable_shared_from_this<Channel> {
 public:
  explicit Channel(const asio::any_io_executor& ex) : ex_(ex), timer_(ex) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  ~Channel() {
    if (channel_ != nullptr) {
      // Every query still running ends here, its callback told so; every
      // socket is reported closed first.
      ares_destroy(channel_);
    }
    for (auto& [fd, watch] : watches_) watch->forget();
  }

  // Reads the configuration; false when the library cannot make a channel.
  bool open(const ResolverOptions& options) {
    if (!library_ready()) return false;
    stamp_ = conf_stamp();
    ares_options o{};
    o.sock_state_cb = &Channel::on_socket_state;
    o.sock_state_cb_data = this;
    if (ares_init_options(&channel_, &o, ARES_OPT_SOCK_STATE_CB) != ARES_SUCCESS) {
      channel_ = nullptr;
      return false;
    }
    if (!options.servers.empty()) {
      std::string csv;
      for (const std::string& s : options.servers) csv += (csv.empty() ? "" : ",") + s;
      if (ares_set_servers_ports_csv(channel_, csv.c_str()) != ARES_SUCCESS) return false;
    }
    return true;
  }

  const ConfStamp& stamp() const { return stamp_; }
  int pending() const { return pending_; }
  // Called (posted, never from inside the library) once the last query of a
  // channel that new lookups no longer use has ended.
  std::function<void()> on_idle;

  void start(const std::string& host, std::shared_ptr<Lookup::State> state) {
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    ++pending_;
    auto* query = new Query{std::move(state), weak_from_this()};
    // The answer may come within this call (the hosts file).
    ares_getaddrinfo(channel_, host.c_str(), nullptr, &hints, &Channel::on_answer, query);
    schedule();
  }

 private:
  struct Query {
    std::shared_ptr<Lookup::State> state;
    std::weak_ptr<Channel> channel;
  };

  // One socket of the library's, watched on the executor; the library opens
  // and closes it, the watch only waits on it.
  struct Watch {
    Watch(const asio::any_io_executor& ex, ares_socket_t fd) : fd(fd), descriptor(ex, fd) {}
    ares_socket_t fd;
    asio::posix::stream_descriptor descriptor;
    bool want_read = false;
    bool want_write = false;
    bool reading = false;
    bool writing = false;
    bool gone = false;
    // Stops watching without closing: the socket is the library's.
    void forget() {
      if (gone) return;
      gone = true;
      descriptor.release();
    }
  };

  static void on_answer(void* arg, int status, int /*timeouts*/, ares_addrinfo* result) {
    const std::unique_ptr<Query> query(static_cast<Query*>(arg));
    query->state->finish(answer_of(status, result));
    if (result != nullptr) ares_freeaddrinfo(result);
    if (const auto self = query->channel.lock()) self->query_ended();
  }

  void query_ended() {
    if (--pending_ == 0 && on_idle) asio::post(ex_, on_idle);
  }

  static void on_socket_state(void* data, ares_socket_t fd, int readable, int writable) {
    static_cast<Channel*>(data)->socket_state(fd, readable != 0, writable != 0);
  }

  void socket_state(ares_socket_t fd, bool readable, bool writable) {
    auto it = watches_.find(fd);
    if (!readable && !writable) {
      // The library closes the socket right after this.
      if (it != watches_.end()) {
        it->second->forget();
        watches_.erase(it);
      }
      return;
    }
    if (it == watches_.end()) {
      try {
        it = watches_.emplace(fd, std::make_shared<Watch>(ex_, fd)).first;
      } catch (const std::exception&) {
        // The socket cannot be watched: its query ends at its timeout.
        return;
      }
    }
    it->second->want_read = readable;
    it->second->want_write = writable;
    arm(it->second);
  }

  void arm(const std::shared_ptr<Watch>& watch) {
    if (watch->gone) return;
    if (watch->want_read && !watch->reading) {
      watch->reading = true;
      watch->descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                                   [self = weak_from_this(), watch](const error_code& ec) {
                                     watch->reading = false;
                                     if (const auto s = self.lock(); s && !ec && !watch->gone) {
                                       s->process(watch, watch->fd, ARES_SOCKET_BAD);
                                     }
                                   });
    }
    if (watch->want_write && !watch->writing) {
      watch->writing = true;
      watch->descriptor.async_wait(asio::posix::stream_descriptor::wait_write,
                                   [self = weak_from_this(), watch](const error_code& ec) {
                                     watch->writing = false;
                                     if (const auto s = self.lock(); s && !ec && !watch->gone) {
                                       s->process(watch, ARES_SOCKET_BAD, watch->fd);
                                     }
                                   });
    }
  }

  void process(const std::shared_ptr<Watch>& watch, ares_socket_t read_fd, ares_socket_t write_fd) {
    // Keeps this channel alive through callbacks that may drop its owner's
    // last other reference.
    const auto keep = shared_from_this();
    ares_process_fd(channel_, read_fd, write_fd);
    // The executor reports a socket's readiness only when it changes, and the
    // library may leave bytes unread (one read of a TCP answer per call): what
    // is left is read now rather than left waiting for more bytes to come.
    for (int round = 0; read_fd != ARES_SOCKET_BAD && round < kReadRounds; ++round) {
      if (!watch || watch->gone || !readable_now(read_fd)) break;
      ares_process_fd(channel_, read_fd, ARES_SOCKET_BAD);
    }
    if (watch) arm(watch);
    schedule();
  }

  static bool readable_now(ares_socket_t fd) {
    pollfd p{};
    p.fd = fd;
    p.events = POLLIN;
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
  }

  // The library's next retry or timeout, on a timer.
  void schedule() {
    timeval tv{};
    if (ares_timeout(channel_, nullptr, &tv) == nullptr) {
      timer_.cancel();
      return;
    }
    timer_.expires_after(std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec));
    timer_.async_wait([self = weak_from_this()](const error_code& ec) {
      if (const auto s = self.lock(); s && !ec)
        s->process(nullptr, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    });
  }

  asio::any_io_executor ex_;
  asio::steady_timer timer_;
  ares_channel channel_ = nullptr;
  ConfStamp stamp_;
  int pending_ = 0;
  std::map<ares_socket_t, std::shared_ptr<Watch>> watches_;
};

}  // namespace

// ---- the resolver ----

struct Resolver::Impl : std::enable_shared_from_this<Resolver::Impl> {
  Impl(const asio::any_io_executor& ex, ResolverOptions o) : ex(ex), options(std::move(o)) {}

  asio::any_io_executor ex;
  ResolverOptions options;
  // The channel new lookups use, made at the first lookup that needs one and
  // made again when resolv.conf changes; the ones it replaced stay until
  // their last query ends.
  std::shared_ptr<Channel> current;
  std::vector<std::shared_ptr<Channel>> retired;

  std::shared_ptr<Channel> channel() {
    if (current && current->stamp() == conf_stamp()) return current;
    if (current) retire(std::exchange(current, nullptr));
    auto fresh = std::make_shared<Channel>(ex);
    if (!fresh->open(options)) return nullptr;
    current = fresh;
    return current;
  }

  void retire(std::shared_ptr<Channel> old) {
    if (old->pending() == 0) return;  // dropped here
    old->on_idle = [weak = weak_from_this(), raw = old.get()] {
      if (const auto self = weak.lock()) {
        std::erase_if(self->retired, [raw](const auto& c) { return c.get() == raw; });
      }
    };
    retired.push_back(std::move(old));
  }
};

Resolver::Resolver(const asio::any_io_executor& ex, ResolverOptions options)
    : impl_(std::make_shared<Impl>(ex, std::move(options))) {}

Resolver::~Resolver() {
  // Channels first, while the rest is still here: their queries end with
  // kCancelled.
  impl_->current.reset();
  impl_->retired.clear();
}

// ---- Lookup ----

Lookup::Lookup(Resolver& resolver, std::string_view host) {
  const Resolver::Impl& impl = *resolver.impl_;
  state_ = std::make_shared<State>(impl.ex);
  const std::string name(host);
  error_code literal;
  const asio::ip::address address = asio::ip::make_address(name, literal);
  if (!literal) {
    state_->finish(Resolved{{}, {address}});
    return;
  }
  if (name.empty()) {
    state_->finish(Resolved{ResolveErrc::kNotFound, {}});
    return;
  }
  const std::shared_ptr<Channel> channel = resolver.impl_->channel();
  if (!channel) {
    state_->finish(Resolved{ResolveErrc::kFailed, {}});
    return;
  }
  channel->start(name, state_);
}

Lookup::Lookup(Resolver& resolver, std::string_view host, const Clock& clock, SteadyTime until)
    : Lookup(resolver, host) {
  if (state_->answer) return;
  state_->deadline =
      Deadline(resolver.impl_->ex, clock, until, [weak = std::weak_ptr<State>(state_)] {
        if (const auto s = weak.lock()) s->finish(Resolved{ResolveErrc::kTimeout, {}});
      });
}

Lookup::~Lookup() {
  cancel();
}

void Lookup::cancel() {
  state_->finish(Resolved{ResolveErrc::kCancelled, {}});
}

asio::awaitable<Resolved> Lookup::wait() {
  const std::shared_ptr<State> state = state_;
  while (!state->answer) {
    state->wake.expires_at(asio::steady_timer::time_point::max());
    co_await state->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return *state->answer;
}

}  // namespace brisel::net
