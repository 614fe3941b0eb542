#include "internal/commonutils/process/pipe_writer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "internal/logger/logger.hpp"
#include "remotecontrol/sys/queue/channel.hpp"
#include "remotecontrol/sys/queue/sleep.hpp"

namespace rc::commonutils::process {

struct PipeMessageState {
  std::atomic<PipeDelivery> delivery{PipeDelivery::Waiting};
  queue::Channel<bool> done{1};

  void Finish(bool written) {
    delivery = written ? PipeDelivery::Written : PipeDelivery::Dropped;
    done.try_send(written);
  }
};

PipeDelivery PipeMessage::Now() const { return state_->delivery.load(); }

PipeDelivery PipeMessage::Wait(std::chrono::milliseconds limit) const {
  if (Now() == PipeDelivery::Waiting) state_->done.recv({}, queue::Clock::now() + limit);
  return Now();
}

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
      : path_(std::move(path)),
        folder_(std::filesystem::path(path_).parent_path().string()),
        thread_([this](std::stop_token st) {
          Run(st);
          ended_ = true;
        }) {}

  void Stop() { thread_.request_stop(); }
  bool Ended() const { return ended_.load(); }

  PipeMessage Write(const std::string& message, std::stop_token reader) {
    auto state = std::make_shared<PipeMessageState>();
    if (!requests_.try_send(Request{message, std::move(reader), Outcome(state)})) {
      logger::Println(kTag, std::string(" too many messages waiting for "), path_);
    }
    return PipeMessage(std::move(state));
  }

 private:
  // Reports a request's end once: a request that goes unwritten (the writer ended first) is
  // dropped.
  class Outcome {
   public:
    explicit Outcome(std::shared_ptr<PipeMessageState> state) : state_(std::move(state)) {}
    Outcome(Outcome&&) = default;
    Outcome& operator=(Outcome&&) = default;
    ~Outcome() {
      if (state_) state_->Finish(false);
    }
    void Finish(bool written) { std::exchange(state_, nullptr)->Finish(written); }

   private:
    std::shared_ptr<PipeMessageState> state_;
  };

  struct Request {
    std::string message;
    std::stop_token reader;
    Outcome outcome;
  };

  void Run(std::stop_token st) {
    // A UI that closed its end between our open and our write must not end the process,
    // whatever the process does with SIGPIPE: here it stays pending and is taken after the write.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
    while (auto req = requests_.recv(st)) req->outcome.Finish(WriteOne(*req, st));
  }

  int OpenForWriting(std::stop_token st, const std::stop_token& reader) {
    const auto give_up = queue::Clock::now() + kReaderWait;
    for (;;) {
      // Whoever opens the pipe after the intended reader has gone is another reader.
      if (reader.stop_requested()) {
        logger::Println(kTag, std::string(" reader has gone, message dropped "), path_);
        return -1;
      }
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

  static std::string Mode(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
  }

  // Whether the pipe with this status may carry the UI's lines; a refusal is logged.
  bool Trusted(const struct stat& st) {
    if (!S_ISFIFO(st.st_mode)) {
      logger::Println(kTag, std::string(" not a named pipe "), path_);
      return false;
    }
    if (st.st_uid != ::geteuid() && st.st_uid != 0) {
      logger::Println(kTag, std::string(" pipe owned by another user "), path_, static_cast<long long>(st.st_uid));
      return false;
    }
    if ((st.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)) != 0) {
      logger::Println(kTag, std::string(" pipe open to other users, not written "), path_, Mode(st.st_mode));
      return false;
    }
    // Others could put a pipe of their own in its place.
    struct stat folder {};
    if (::stat(folder_.empty() ? "." : folder_.c_str(), &folder) == 0 && (folder.st_mode & S_IWOTH) != 0) {
      logger::Println(kTag, std::string(" pipe folder writable by other users, not written "), folder_,
                      Mode(folder.st_mode));
      return false;
    }
    return true;
  }

  bool WriteOne(const Request& req, std::stop_token st) {
    // Refused before waiting for a reader, and checked again on what was opened.
    struct stat before {};
    if (::lstat(path_.c_str(), &before) == 0 && !Trusted(before)) return false;
    const int fd = OpenForWriting(st, req.reader);
    if (fd < 0) return false;
    struct stat opened {};
    if (::fstat(fd, &opened) != 0) opened.st_mode = 0;  // refused below as not a pipe
    bool ok = Trusted(opened);
    std::string_view rest(req.message);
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
  const std::string folder_;
  queue::Channel<Request> requests_{kPendingMessages};
  std::atomic<bool> ended_{false};
  std::jthread thread_;  // last: it starts once everything it uses exists
};

using Workers = std::map<std::string, std::shared_ptr<PipeWorker>>;

// One worker per pipe, until the writers are stopped. Never destroyed: writes may come from tasks
// that outlive main.
struct Registry {
  std::mutex mu;
  Workers workers;                                  // guarded by mu
  std::vector<std::shared_ptr<PipeWorker>> stuck;  // guarded by mu: stopped but not ended in time
};

Registry& Writers() {
  static auto* registry = new Registry();
  return *registry;
}

std::shared_ptr<PipeWorker> WorkerFor(const std::string& path) {
  Registry& r = Writers();
  std::lock_guard lock(r.mu);
  auto& w = r.workers[path];
  if (!w) w = std::make_shared<PipeWorker>(path);
  return w;
}

}  // namespace

PipeMessage HandToPipeWriter(const std::string& message, const std::string& pipePath, std::stop_token reader) {
  if (pipePath.empty()) {
    auto none = std::make_shared<PipeMessageState>();
    none->Finish(false);
    return PipeMessage(std::move(none));
  }
  return WorkerFor(pipePath)->Write(message, std::move(reader));
}

bool WritePipeWithTimeout(const std::string& message, const std::string& pipePath, std::chrono::milliseconds limit,
                          std::stop_token reader) {
  return HandToPipeWriter(message, pipePath, std::move(reader)).Wait(limit) == PipeDelivery::Written;
}

void StopPipeWriters(std::chrono::milliseconds limit) {
  Registry& r = Writers();
  Workers workers;
  {
    std::lock_guard lock(r.mu);
    workers.swap(r.workers);
  }
  for (auto& [path, worker] : workers) worker->Stop();
  const auto end = std::chrono::steady_clock::now() + limit;
  for (auto& [path, worker] : workers) {
    while (!worker->Ended() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (worker->Ended()) continue;  // joined as `workers` goes
    logger::Println(kTag, std::string(" writer still busy, left running "), path);
    std::lock_guard lock(r.mu);
    r.stuck.push_back(worker);  // its task still uses it
  }
}

PipeWritersOwner::~PipeWritersOwner() {
  StopPipeWriters();
  // What the writers logged as they ended reaches the file while the process still runs.
  logger::Flush();
}

}  // namespace rc::commonutils::process
