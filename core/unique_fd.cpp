/*
 * Closes the held descriptor before taking the new one; negative means none.
 */
#include "core/unique_fd.hpp"

#include <unistd.h>

namespace zerva::core {

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

} // namespace zerva::core
