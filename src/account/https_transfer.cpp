#include "account/https_transfer.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>

#include "base/wipe.h"

namespace tavrin::account {
namespace {

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool header_line_is_safe(const SecretText& line) {
  return line.text().find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

bool same_socket(int a, int b) {
  struct stat first {}, second {};
  return ::fstat(a, &first) == 0 && ::fstat(b, &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

// Whether `fd` is ready for `events` right now (without waiting).
bool ready_now(int fd, short events) {
  pollfd probe{fd, events, 0};
  return ::poll(&probe, 1, 0) > 0 && (probe.revents & (events | POLLERR | POLLHUP)) != 0;
}

// One exchange: its own multi handle with one easy handle, its sockets and its timer,
// all used only on its strand.
class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(asio::any_io_executor executor, HttpsRequest request, std::unique_ptr<detail::HttpsCompletion> completion)
      : strand_(asio::make_strand(executor)),
        timer_(strand_),
        request_(std::move(request)),
        completion_(std::move(completion)) {}

  // The sockets and the timer close through their own destructors (also when the
  // io_context is torn down with the exchange pending).
  ~Exchange() { release_curl(); }

  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  void start(asio::cancellation_slot slot) {
    if (slot.is_connected()) {
      // The handler's memory comes from Asio's per-thread cache and goes back to it, maybe
      // from code compiled in another source: every source must configure Asio's
      // allocation alike (ASIO_HAS_STD_ALIGNED_ALLOC, src/CMakeLists.txt).
      slot.assign([weak = weak_from_this(), strand = strand_](asio::cancellation_type) {
        asio::post(strand, [weak] {
          if (auto self = weak.lock()) self->abort();
        });
      });
    }
    asio::dispatch(strand_, [self = shared_from_this()] { self->begin(); });
  }

 private:
  // A socket that curl asked us to watch. Asio watches a duplicate of curl's descriptor:
  // curl closes its own whenever it likes, and ours is closed only when we stop watching,
  // so no descriptor number is ever deregistered or closed under someone else's feet.
  struct Watch {
    Watch(asio::strand<asio::any_io_executor> strand, curl_socket_t fd, int copy)
        : curl_fd(fd), descriptor(strand, copy) {}
    curl_socket_t curl_fd;
    asio::posix::stream_descriptor descriptor;
    int wanted = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits
    bool reading = false;
    bool writing = false;
    bool closed = false;
  };

  void begin() {
    init_curl_once();
    if (done_) return;  // cancelled before it began
    if (auto problem = configure()) {
      finish_with(Unexpected(HttpsFailure{HttpsFailure::Kind::setup, *problem}));
      return;
    }
    if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) {
      finish_with(Unexpected(HttpsFailure{HttpsFailure::Kind::setup, "the transfer could not be started"}));
      return;
    }
    added_ = true;
    // Adding the handle set curl's timer; it drives the exchange from here.
  }

  // Builds the handles; a failure's text, or nothing.
  std::optional<std::string> configure() {
    multi_ = curl_multi_init();
    easy_ = curl_easy_init();
    if (!multi_ || !easy_) return "the HTTPS client could not be created";
    for (const auto& line : request_.headers) {
      if (!header_line_is_safe(line)) return "a request header holds a line break";
    }

    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Exchange::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Exchange::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);

    bool ok = true;
    auto set = [&](CURLoption option, auto value) { ok = ok && curl_easy_setopt(easy_, option, value) == CURLE_OK; };
    error_text_[0] = '\0';
    set(CURLOPT_ERRORBUFFER, error_text_);
    set(CURLOPT_URL, request_.url.c_str());
    set(CURLOPT_PROTOCOLS_STR, "https");
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(request_.time_limit.count()));
    if (request_.max_redirects > 0) {
      set(CURLOPT_FOLLOWLOCATION, 1L);
      set(CURLOPT_MAXREDIRS, request_.max_redirects);
      set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
    } else {
      set(CURLOPT_FOLLOWLOCATION, 0L);
    }
    if (request_.fail_on_error_status) {
      // Not curl's own option, which fails on every status from 400 up: 600 and above go on.
      set(CURLOPT_HEADERFUNCTION, &Exchange::on_header);
      set(CURLOPT_HEADERDATA, this);
    }
    if (request_.authority_file) {
      authority_path_ = request_.authority_file->string();
      set(CURLOPT_CAINFO, authority_path_.c_str());
      set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
    if (!request_.verify_peer) {
      set(CURLOPT_SSL_VERIFYPEER, 0L);
      set(CURLOPT_SSL_VERIFYHOST, 0L);
    }

    for (const auto& line : request_.headers) append_header(line.text());
    if (request_.body) {
      // curl reads the body from here, without a copy of its own.
      set(CURLOPT_POST, 1L);
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_.body->size()));
      set(CURLOPT_POSTFIELDS, request_.body->text().data());
      // The body goes with the headers, without waiting for a "100 Continue".
      append_header("Expect:");
    } else {
      set(CURLOPT_HTTPGET, 1L);
    }
    if (header_list_failed_) return "the request headers could not be built";
    set(CURLOPT_HTTPHEADER, headers_);
    set(CURLOPT_WRITEFUNCTION, &Exchange::on_body);
    set(CURLOPT_WRITEDATA, this);
    if (!ok) return "the HTTPS client rejected a setting";
    return std::nullopt;
  }

  void append_header(const std::string& line) {
    curl_slist* grown = curl_slist_append(headers_, line.c_str());
    if (!grown) {
      header_list_failed_ = true;
      return;
    }
    headers_ = grown;
  }

  static size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Exchange*>(user);
    size_t length = size * count;
    if (self->request_.max_body_bytes && self->body_.size() + length > *self->request_.max_body_bytes) {
      self->body_too_large_ = true;
      return 0;  // curl ends the transfer with a write error
    }
    // The body may carry a secret: a growing buffer is wiped before it goes back.
    append_secret(self->body_, std::string_view(data, length));
    return length;
  }

  // At the end of each response's headers: a final status from 400 to 599 ends the
  // exchange before its body is taken.
  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Exchange*>(user);
    const std::string_view line(data, size * count);
    if (line != "\r\n" && line != "\n") return size * count;
    long status = 0;
    curl_easy_getinfo(self->easy_, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 400 && status <= 599) {
      self->error_status_ = status;
      return 0;  // curl ends the transfer with a write error
    }
    return size * count;
  }

  static int on_socket(CURL*, curl_socket_t fd, int what, void* user, void*) {
    auto* self = static_cast<Exchange*>(user);
    if (what == CURL_POLL_REMOVE) {
      self->unwatch(fd);
      return 0;
    }
    return self->watch(fd, what) ? 0 : -1;
  }

  static int on_timer(CURLM*, long timeout_ms, void* user) {
    static_cast<Exchange*>(user)->set_timer(timeout_ms);
    return 0;
  }

  bool watch(curl_socket_t fd, int what) {
    auto& entry = watches_[fd];
    if (entry && !same_socket(fd, entry->descriptor.native_handle())) {
      // A new socket under a reused number: the old one is gone.
      close_watch(*entry);
      entry.reset();
    }
    if (!entry) {
      int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
      if (copy < 0) {
        watches_.erase(fd);
        return false;
      }
      entry = std::make_shared<Watch>(strand_, fd, copy);
    }
    entry->wanted = what;
    arm(entry, false);
    return true;
  }

  void unwatch(curl_socket_t fd) {
    auto found = watches_.find(fd);
    if (found == watches_.end()) return;
    close_watch(*found->second);
    watches_.erase(found);
  }

  static void close_watch(Watch& watch) {
    watch.closed = true;
    std::error_code ignored;
    watch.descriptor.close(ignored);  // ends its pending waits
  }

  // Waits for what curl wants of the socket. After curl has acted on an event the socket
  // may still be ready (curl does not always drain it), and Asio's edge-triggered reactor
  // would report no new edge, so readiness is checked once directly.
  void arm(const std::shared_ptr<Watch>& watch, bool after_action) {
    arm_direction(watch, CURL_POLL_IN, after_action);
    arm_direction(watch, CURL_POLL_OUT, after_action);
  }

  void arm_direction(const std::shared_ptr<Watch>& watch, int direction, bool after_action) {
    bool reading = direction == CURL_POLL_IN;
    bool& pending = reading ? watch->reading : watch->writing;
    if (watch->closed || !(watch->wanted & direction) || pending) return;
    pending = true;
    int select = reading ? CURL_CSELECT_IN : CURL_CSELECT_OUT;
    auto on_ready = [self = shared_from_this(), watch, direction, select](std::error_code error) {
      (direction == CURL_POLL_IN ? watch->reading : watch->writing) = false;
      if (error || watch->closed || !(watch->wanted & direction)) return;
      self->act(watch, select);
    };
    if (after_action && ready_now(watch->descriptor.native_handle(), reading ? POLLIN : POLLOUT)) {
      asio::post(strand_, [on_ready = std::move(on_ready)]() mutable { on_ready(std::error_code()); });
      return;
    }
    watch->descriptor.async_wait(
        reading ? asio::posix::stream_descriptor::wait_read : asio::posix::stream_descriptor::wait_write,
        std::move(on_ready));
  }

  void act(const std::shared_ptr<Watch>& watch, int select) {
    if (done_) return;
    int running = 0;
    curl_multi_socket_action(multi_, watch->curl_fd, select, &running);
    collect();
    if (!done_) arm(watch, true);
  }

  void set_timer(long timeout_ms) {
    if (timeout_ms < 0) {
      timer_.cancel();
      return;
    }
    timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    timer_.async_wait([self = shared_from_this()](std::error_code error) {
      if (error || self->done_) return;
      int running = 0;
      curl_multi_socket_action(self->multi_, CURL_SOCKET_TIMEOUT, 0, &running);
      self->collect();
    });
  }

  // Looks for the end of the transfer.
  void collect() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
      if (message->msg == CURLMSG_DONE) {
        finished(message->data.result);
        return;
      }
    }
  }

  void finished(CURLcode result) {
    if (result == CURLE_OK) {
      long status = 0;
      curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
      finish_with(HttpsAnswer{status, std::move(body_)});
      return;
    }
    if (error_status_) {
      // In curl's words for a failing status.
      std::string text = "The requested URL returned error: " + std::to_string(*error_status_);
      finish_with(Unexpected(HttpsFailure{HttpsFailure::Kind::transfer, std::move(text)}));
      return;
    }
    if (body_too_large_) {
      finish_with(Unexpected(HttpsFailure{HttpsFailure::Kind::body_too_large, "the answer exceeds its size limit"}));
      return;
    }
    std::string text = error_text_[0] != '\0' ? std::string(error_text_) : curl_easy_strerror(result);
    finish_with(Unexpected(HttpsFailure{HttpsFailure::Kind::transfer, std::move(text)}));
  }

  void finish_with(HttpsOutcome outcome) { complete(std::error_code(), std::move(outcome)); }

  void abort() { complete(asio::error::operation_aborted, HttpsOutcome(HttpsAnswer{})); }

  void complete(std::error_code error, HttpsOutcome outcome) {
    if (done_) return;
    done_ = true;
    release_curl();
    for (auto& [fd, watch] : watches_) close_watch(*watch);
    watches_.clear();
    timer_.cancel();
    if (completion_) {
      auto completion = std::move(completion_);
      completion->complete(error, std::move(outcome));
    }
  }

  // Closes the connection and frees the handles, and wipes the request's secrets. Curl's
  // callbacks are switched off first: what it would report while cleaning up concerns
  // nobody any more.
  void release_curl() {
    if (multi_) {
      curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, nullptr);
      curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, nullptr);
      if (added_ && easy_) curl_multi_remove_handle(multi_, easy_);
      added_ = false;
    }
    if (easy_) curl_easy_cleanup(easy_);
    if (multi_) curl_multi_cleanup(multi_);
    easy_ = nullptr;
    multi_ = nullptr;
    // Header lines may carry a credential: the request's lines and curl's copies of them are
    // overwritten before their memory goes back, however the exchange ended.
    for (curl_slist* entry = headers_; entry; entry = entry->next) {
      if (entry->data) OPENSSL_cleanse(entry->data, std::strlen(entry->data));
    }
    if (headers_) curl_slist_free_all(headers_);
    headers_ = nullptr;
    // Nothing reads the request once the handles are gone; what is left of an answer that
    // was not handed on goes too.
    for (SecretText& line : request_.headers) line.wipe();
    if (request_.body) request_.body->wipe();
    wipe_string(body_);
  }

  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer timer_;
  HttpsRequest request_;
  std::unique_ptr<detail::HttpsCompletion> completion_;

  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
  bool header_list_failed_ = false;
  bool added_ = false;
  bool done_ = false;
  std::string authority_path_;
  char error_text_[CURL_ERROR_SIZE] = {};
  std::string body_;
  bool body_too_large_ = false;
  std::optional<long> error_status_;
  std::map<curl_socket_t, std::shared_ptr<Watch>> watches_;
};

}  // namespace

namespace detail {

void start_https_exchange(asio::any_io_executor executor, HttpsRequest request,
                          std::unique_ptr<HttpsCompletion> completion, asio::cancellation_slot slot) {
  auto exchange = std::make_shared<Exchange>(std::move(executor), std::move(request), std::move(completion));
  exchange->start(slot);
}

}  // namespace detail

asio::awaitable<HttpsOutcome> https_exchange(HttpsRequest request) {
  auto executor = co_await asio::this_coro::executor;
  co_return co_await async_https_exchange(executor, std::move(request), asio::use_awaitable);
}

}  // namespace tavrin::account
