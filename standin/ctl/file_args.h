/* Files named on qorsimctl command lines, made absolute for the simulator. */
#pragma once

#include <string>
#include <vector>

namespace qorsimctl {

/* Turns the relative file words of disk, toclog, tsinfo and pfail commands
 * into paths from the current directory. */
void absolute_file_args(std::vector<std::string> &words);

} // namespace qorsimctl
