#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include "log/fatal.hpp"
#include "main/startup.hpp"
#include "morvane/protocol/io.hpp"

namespace morvane {

void tune_allocator() {
  // A fixed mmap threshold also stops glibc's own adjustment, which raises it
  // to the size of the first large block freed: from then on such blocks come
  // from the heaps, and what they free there the process keeps.
  (void)mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  (void)mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
}

void prepare_process() {
  tune_allocator();
  // In order 0, 1, 2: open() takes the lowest free number, which is the
  // closed one since every lower descriptor is open by then.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened == -1) fatal("failed to open /dev/null: " + IoError::os(errno).to_string());
    if (opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
  if (std::signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
    fatal("failed to ignore SIGPIPE: " + IoError::os(errno).to_string());
  }
}

}  // namespace morvane
