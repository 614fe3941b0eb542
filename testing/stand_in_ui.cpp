#include "testing/stand_in_ui.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string_view>
#include <system_error>

namespace rc::testing {

namespace {

constexpr auto kPoll = std::chrono::milliseconds(20);

void MakeFifo(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (::mkfifo(path.c_str(), 0600) != 0) throw std::system_error(errno, std::generic_category(), "mkfifo");
}

// Markers are text no message of the agent holds, ended so that none is the start of another.
constexpr std::string_view kMarkerStart = "<stand-in marker ";
constexpr char kMarkerEnd = '>';

// "\r\n" ends every line the agent's encoder builds: a joined read is cut after each of them.
void AppendLines(std::string_view text, std::vector<std::string>& pieces) {
  while (!text.empty()) {
    const std::size_t end = text.find("\r\n");
    const std::size_t next = end == std::string_view::npos ? text.size() : end + 2;
    pieces.emplace_back(text.substr(0, next));
    text.remove_prefix(next);
  }
}

// A writer that opens the pipe again before this reader has seen the previous writer's close
// joins its message to the previous one: a joined read is cut around each marker, and the text
// between them after each line end.
std::vector<std::string> SplitRead(std::string_view text) {
  std::vector<std::string> pieces;
  for (;;) {
    const std::size_t start = text.find(kMarkerStart);
    const std::size_t end = start == std::string_view::npos ? start : text.find(kMarkerEnd, start);
    if (end == std::string_view::npos) break;
    AppendLines(text.substr(0, start), pieces);
    pieces.emplace_back(text.substr(start, end + 1 - start));
    text.remove_prefix(end + 1);
  }
  AppendLines(text, pieces);
  return pieces;
}

}  // namespace

StandInUi::StandInUi(const std::filesystem::path& folder)
    : status_(folder / "Status"), request_(folder / "myfifo") {
  MakeFifo(status_);
  MakeFifo(request_);
  reader_ = std::jthread([this](std::stop_token st) { ReadStatus(st); });
  // Answers are sent from their own task so that the reader keeps draining "Status" while the
  // agent is slow to open "myfifo".
  answerer_ = std::jthread([this](std::stop_token st) {
    std::unique_lock lock(mu_);
    while (!st.stop_requested()) {
      changed_.wait(lock, st, [&] { return !pendingAnswers_.empty(); });
      if (st.stop_requested()) return;
      std::string block = std::move(pendingAnswers_.front());
      pendingAnswers_.erase(pendingAnswers_.begin());
      lock.unlock();
      SendBlock(block);
      lock.lock();
    }
  });
}

StandInUi::~StandInUi() {
  answerer_.request_stop();
  reader_.request_stop();
  answerer_ = {};
  reader_ = {};
  std::error_code ec;
  std::filesystem::remove(status_, ec);
  std::filesystem::remove(request_, ec);
}

// One message is everything between a writer's open and its close of the pipe.
void StandInUi::ReadStatus(std::stop_token st) {
  while (!st.stop_requested()) {
    const int fd = ::open(status_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    std::string message;
    bool writerSeen = false;
    while (!st.stop_requested()) {
      pollfd p{fd, POLLIN, 0};
      const int r = ::poll(&p, 1, static_cast<int>(kPoll.count()));
      if (r <= 0) continue;
      char buf[65536];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        message.append(buf, static_cast<std::size_t>(n));
        writerSeen = true;
        continue;
      }
      if (n == 0 && (writerSeen || (p.revents & POLLHUP))) break;
      if (n < 0 && errno != EAGAIN && errno != EINTR) break;
    }
    ::close(fd);
    if (message.empty()) continue;
    std::lock_guard lock(mu_);
    for (auto& piece : SplitRead(message)) {
      for (auto it = answers_.begin(); it != answers_.end(); ++it) {
        if (piece.starts_with(it->first)) {
          pendingAnswers_.push_back(it->second);
          answers_.erase(it);
          break;
        }
      }
      messages_.push_back(std::move(piece));
    }
    changed_.notify_all();
  }
}

std::vector<std::string> StandInUi::Messages() const {
  std::lock_guard lock(mu_);
  return messages_;
}

std::string StandInUi::NewMarker() {
  std::lock_guard lock(mu_);
  return std::string(kMarkerStart) + std::to_string(++markers_) + kMarkerEnd;
}

std::vector<std::string> StandInUi::MessagesStartingWith(const std::string& prefix) const {
  std::vector<std::string> out;
  for (auto& m : Messages()) {
    if (m.starts_with(prefix)) out.push_back(m);
  }
  return out;
}

std::optional<std::string> StandInUi::WaitForMessage(const std::string& prefix, std::chrono::milliseconds limit,
                                                     std::size_t from) {
  std::unique_lock lock(mu_);
  std::optional<std::string> found;
  changed_.wait_for(lock, limit, [&] {
    for (std::size_t i = from; i < messages_.size(); ++i) {
      if (messages_[i].starts_with(prefix)) {
        found = messages_[i];
        return true;
      }
    }
    return false;
  });
  return found;
}

bool StandInUi::SendBlock(const std::string& block, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int fd = -1;
  // Opening for writing without a reader fails with ENXIO: the agent's reader opens its end
  // between blocks.
  while ((fd = ::open(request_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
    if (errno != ENXIO && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(kPoll);
  }
  std::size_t done = 0;
  while (done < block.size()) {
    const ssize_t n = ::write(fd, block.data() + done, block.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EAGAIN && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, static_cast<int>(kPoll.count()));
      continue;
    }
    break;
  }
  ::close(fd);
  return done == block.size();
}

void StandInUi::AnswerWhen(const std::string& prefix, std::string block) {
  std::lock_guard lock(mu_);
  answers_.emplace_back(prefix, std::move(block));
}

}  // namespace rc::testing
