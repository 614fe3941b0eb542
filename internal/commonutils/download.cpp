#include <curl/curl.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "internal/commonutils/commonutilities.hpp"
#include "internal/commonutils/http_tls.hpp"

namespace rc::commonutils {

namespace {

struct Sink {
  int fd;
  std::uint64_t limit;
  std::stop_token stop;
  std::uint64_t taken = 0;
  bool failed = false;
  bool tooLong = false;
};

size_t WriteBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t len = size * count;
  // The answer's length counts as it arrives, whatever its header announced.
  if (len > sink->limit - sink->taken) {
    sink->tooLong = true;
    return 0;  // makes curl stop with a write error
  }
  sink->taken += len;
  for (size_t done = 0; done < len;) {
    const ssize_t n = ::write(sink->fd, data + done, len - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      sink->failed = true;
      return 0;  // makes curl stop with a write error
    }
    done += static_cast<size_t>(n);
  }
  return len;
}

// libcurl opens its connections without close-on-exec; a transfer may last long enough for a
// program started meanwhile to inherit one.
curl_socket_t OpenClosedOnExec(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Called by curl at least once a second, also while nothing arrives.
int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Sink*>(user)->stop.stop_requested() ? 1 : 0;
}

}  // namespace

CURL* NewCurlHandle() {
  static std::once_flag curl_init;
  std::call_once(curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* curl = curl_easy_init();
  if (curl) curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, OpenClosedOnExec);
  return curl;
}

void UseTrustedRoots(CURL* curl) {
  // Read only: the environment is never changed while tasks run.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) curl_easy_setopt(curl, CURLOPT_CAINFO, file);
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) curl_easy_setopt(curl, CURLOPT_CAPATH, dir);
}

void ApplyHttpsPolicy(CURL* curl) {
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  UseTrustedRoots(curl);
}

std::string Commonutilities::DownloadFile(const std::string& path, const std::string& url,
                                          const DownloadLimits& limits) const {
  if (limits.stop.stop_requested()) return "download stopped";
  // The body goes to a temporary file that replaces the target only when the download succeeded.
  const std::filesystem::path target(path);
  const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : ".";
  std::string tmp = (dir / ("." + target.filename().string() + ".partXXXXXX")).string();
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return "create " + tmp + ": " + std::strerror(errno);
  ::fchmod(fd, 0644);
  Sink sink{fd, limits.maxBytes, limits.stop};

  CURL* curl = NewCurlHandle();
  if (!curl) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return "cannot start an HTTP client";
  }
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  UseTrustedRoots(curl);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
  // A transfer that stalls below 1 byte/s for a minute is given up.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 0L);
  // An answer that announces more than the limit is refused before its body.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.maxBytes));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, Progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &sink);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);

  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);

  std::string err;
  if (sink.stop.stop_requested()) {
    err = "download stopped";
  } else if (sink.tooLong || rc == CURLE_FILESIZE_EXCEEDED) {
    err = "answer longer than " + std::to_string(limits.maxBytes) + " bytes";
  } else if (rc != CURLE_OK) {
    err = sink.failed ? std::string("write ") + tmp + ": " + std::strerror(errno)
                      : std::string(errbuf[0] ? errbuf : curl_easy_strerror(rc));
  } else if (status < 200 || status > 299) {
    err = "bad status: " + std::to_string(status);
  }
  if (err.empty() && ::fsync(fd) != 0) err = std::string("sync: ") + std::strerror(errno);
  if (::close(fd) != 0 && err.empty()) err = std::string("close: ") + std::strerror(errno);
  if (err.empty() && ::rename(tmp.c_str(), path.c_str()) != 0) err = "rename to " + path + ": " + std::strerror(errno);
  if (!err.empty()) ::unlink(tmp.c_str());
  return err;
}

}  // namespace rc::commonutils
