// Writing a whole buffer to a descriptor: write(2) may take only part of it (a pipe, a signal).
#pragma once

#include <string_view>

// Writes all of `data` to `fd`, going on after short writes and EINTR. False with errno when a
// write fails (EIO when it wrote nothing and gave no error).
bool WriteAll(int fd, std::string_view data);
