// A program that writes to a pipe nobody reads and returns from main while the message still waits
// for its reader, as the agent does when the desktop UI has gone. Used by the pipe writer's tests.
//
// Usage: pipe_writer_at_exit PIPE

#include <chrono>
#include <stop_token>
#include <string>
#include <thread>

#include "internal/commonutils/process/pipe_writer.hpp"
#include "internal/logger/logger.hpp"

namespace {

// The tear-down of the process after main. Made before the log first uses its digest, it goes
// after the crypto library has been cleaned up; as it goes it tells a writer still waiting that
// the message's reader has gone, and gives that writer the time to act on it.
struct TearDown {
  std::stop_source reader;
  ~TearDown() {
    reader.request_stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  static TearDown tearDown;
  rc::commonutils::process::PipeWritersOwner writers;
  rc::logger::Println("pipe_writer_at_exit::", std::string("writing"));
  rc::commonutils::process::WritePipeWithTimeout("line\n", argv[1], std::chrono::milliseconds(50), tearDown.reader.get_token());
  return 0;
}
