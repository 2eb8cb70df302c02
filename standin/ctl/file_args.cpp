/*
 * The simulator reads and writes the files that disk, toclog, tsinfo and
 * pfail commands name, and takes only absolute paths: qorsimctl resolves
 * relative ones against its own working directory.
 */
#include "file_args.h"

#include <limits.h>
#include <unistd.h>

namespace qorsimctl {

namespace {

void absolute(std::string &w)
{
    if (w.empty() || w[0] == '/')
        return;
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof(cwd)))
        w = std::string(cwd) + "/" + w;
}

} // namespace

void absolute_file_args(std::vector<std::string> &words)
{
    if (words.size() < 2)
        return;
    const std::string &c = words[0], &sub = words[1];
    size_t at = 0;
    if (c == "disk" && sub == "write")
        at = 4;
    else if (c == "disk" && sub == "read")
        at = 5;
    else if ((c == "toclog" || c == "tsinfo" || c == "pfail") && (sub == "show" || sub == "load"))
        at = 3;
    else if (c == "node" && sub == "pci" && words.size() == 4)
        at = 3;
    if (at && at < words.size() && words[at].rfind("--", 0) != 0)
        absolute(words[at]);
    for (size_t i = 2; c == "disk" && i + 1 < words.size(); i++)
        if (words[i] == "--from-dump")
            absolute(words[i + 1]);
}

} // namespace qorsimctl
