#include "internal/commonutils/pipe_writer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/logger/logger.hpp"
#include "remotecontrol/sys/queue/channel.hpp"
#include "remotecontrol/sys/queue/sleep.hpp"

namespace rc::commonutils {

namespace {

constexpr const char* kTag = "CommonUtils::writePipe::";
constexpr std::size_t kPendingMessages = 64;
// How long a message waits for the UI to open its end before it is dropped.
constexpr auto kReaderWait = std::chrono::minutes(10);
// How long a started write may stall on a reader that stopped reading.
constexpr auto kStallLimit = std::chrono::seconds(30);
constexpr auto kRetry = std::chrono::milliseconds(20);
constexpr auto kAfterWrite = std::chrono::milliseconds(5);

class PipeWorker {
 public:
  explicit PipeWorker(std::string path)
      : path_(std::move(path)), thread_([this](std::stop_token st) { Run(st); }) {}

  bool Write(const std::string& message, std::chrono::milliseconds limit) {
    auto done = std::make_shared<queue::Channel<bool>>(1);
    if (!requests_.try_send(Request{message, done})) {
      logger::Println(kTag, std::string(" too many messages waiting for "), path_);
      return false;
    }
    return done->recv({}, queue::Clock::now() + limit).value_or(false);
  }

 private:
  struct Request {
    std::string message;
    std::shared_ptr<queue::Channel<bool>> done;
  };

  void Run(std::stop_token st) {
    // A UI that closed its end between our open and our write must not end the process,
    // whatever the process does with SIGPIPE: here it stays pending and is taken after the write.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
    while (auto req = requests_.recv(st)) req->done->try_send(WriteOne(req->message, st));
  }

  int OpenForWriting(std::stop_token st) {
    const auto give_up = queue::Clock::now() + kReaderWait;
    for (;;) {
      const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) return fd;
      if (errno == EINTR) continue;
      if (errno != ENXIO) {
        logger::Println(kTag, std::string(" cannot open pipe "), path_, std::string(std::strerror(errno)));
        return -1;
      }
      // No reader yet: the UI program opens its end when it is ready for the next message.
      if (queue::Clock::now() > give_up) {
        logger::Println(kTag, std::string(" no reader on pipe, message dropped "), path_);
        return -1;
      }
      if (!queue::SleepFor(kRetry, st)) return -1;
    }
  }

  bool Trusted(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
      logger::Println(kTag, std::string(" not a named pipe "), path_);
      return false;
    }
    if (st.st_uid != ::geteuid() && st.st_uid != 0) {
      logger::Println(kTag, std::string(" pipe owned by another user "), path_, static_cast<long long>(st.st_uid));
      return false;
    }
    return true;
  }

  bool WriteOne(const std::string& message, std::stop_token st) {
    const int fd = OpenForWriting(st);
    if (fd < 0) return false;
    bool ok = Trusted(fd);
    std::string_view rest(message);
    auto stalled_since = queue::Clock::now();
    while (ok && !rest.empty()) {
      const ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n > 0) {
        rest.remove_prefix(static_cast<std::size_t>(n));
        stalled_since = queue::Clock::now();
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EPIPE) {
        const timespec none{0, 0};
        sigset_t pipeSignal;
        sigemptyset(&pipeSignal);
        sigaddset(&pipeSignal, SIGPIPE);
        sigtimedwait(&pipeSignal, nullptr, &none);
      }
      if (n < 0 && errno != EAGAIN) {
        logger::Println(kTag, std::string(" write failed "), path_, std::string(std::strerror(errno)));
        ok = false;
        break;
      }
      if (st.stop_requested() || queue::Clock::now() - stalled_since > kStallLimit) {
        logger::Println(kTag, std::string(" reader stopped reading, message cut "), path_);
        ok = false;
        break;
      }
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 100);
    }
    ::close(fd);
    // The UI reads up to each close; a short pause lets it see this one before the next open.
    queue::SleepFor(kAfterWrite, st);
    return ok;
  }

  const std::string path_;
  queue::Channel<Request> requests_{kPendingMessages};
  std::jthread thread_;
};

PipeWorker& WorkerFor(const std::string& path) {
  static std::mutex mu;
  // Workers live as long as the process: a message may still be waiting for its reader.
  static auto* workers = new std::map<std::string, std::unique_ptr<PipeWorker>>();
  std::lock_guard lock(mu);
  auto& w = (*workers)[path];
  if (!w) w = std::make_unique<PipeWorker>(path);
  return *w;
}

}  // namespace

bool WritePipeWithTimeout(const std::string& message, const std::string& pipePath, std::chrono::milliseconds limit) {
  if (pipePath.empty()) return false;
  return WorkerFor(pipePath).Write(message, limit);
}

}  // namespace rc::commonutils
