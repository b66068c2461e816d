/*
 * Drops traces, and puts prompts to the controlling terminal, so redirected standard streams do
 * not matter. The first character typed decides the answer, in either case; without a terminal, or
 * on a failed write, a time-out or another character, the caller's fallback is returned.
 */
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cctype>
#include <string>

#include "platform/internal/Defaults.h"

namespace platform::internal {

void DefaultTrace(const std::string&) {}

namespace {

// A person has this long to answer before the fallback is taken, so a library thread that asks
// never waits without end.
constexpr int kPromptAnswerMs = 120000;

bool WriteAll(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    // A write may take only part of the text, so the rest is offered again from where it stopped.
    const ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

PromptAnswer DefaultPrompt(const std::string& text, const std::string& caption, PromptAnswer fallback) {
  // O_NOCTTY keeps the open from giving the process a controlling terminal it did not have.
  const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return fallback;
  PromptAnswer answer = fallback;
  if (WriteAll(fd, caption + ": " + text + " [y]es/[n]o/[c]ancel? ")) {
    pollfd p{fd, POLLIN, 0};
    char line[64];
    if (::poll(&p, 1, kPromptAnswerMs) == 1) {
      const ssize_t n = ::read(fd, line, sizeof(line));
      if (n > 0) {
        switch (std::tolower(static_cast<unsigned char>(line[0]))) {
          case 'y': answer = PromptAnswer::Yes; break;
          case 'n': answer = PromptAnswer::No; break;
          case 'c': answer = PromptAnswer::Cancel; break;
          default: break;
        }
      }
    }
  }
  ::close(fd);
  return answer;
}

}  // namespace platform::internal
