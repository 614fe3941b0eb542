/*
 * Fills count bytes from getrandom, retrying on EINTR and on short reads, falling back to
 * std::random_device on any other failure, then maps each byte to alphabet[byte % size].
 */
#include "internal/commonutils/files/random_name.hpp"

#include <sys/random.h>

#include <cerrno>
#include <random>
#include <vector>

namespace rc::commonutils::files {

std::string RandomChars(std::size_t count, std::string_view alphabet) {
  std::vector<unsigned char> bytes(count);
  std::size_t got = 0;
  while (got < count) {
    const ssize_t n = ::getrandom(bytes.data() + got, count - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (errno != EINTR) {
      // A kernel without getrandom: the library's own source (/dev/urandom).
      std::random_device device;
      for (; got < count; ++got) bytes[got] = static_cast<unsigned char>(device());
    }
  }
  std::string out;
  out.reserve(count);
  // With the 36 letters of kLowerAlnum, byte 200 gives 200 % 36 = 20, which is 'u'.
  for (const unsigned char b : bytes) out += alphabet[b % alphabet.size()];
  return out;
}

}  // namespace rc::commonutils::files
