// Temporary paths for tests: under $TMPDIR (CTest points it into the build
// tree, so files left by dying death-test children go with the build), or
// /tmp when it is unset or too long for a socket path below it.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>

inline std::string qor_test_tmp_template(const char *prefix)
{
    const char *t = getenv("TMPDIR");
    std::string dir = t && *t && strlen(t) < 60 ? t : "/tmp";
    return dir + "/" + prefix + "XXXXXX";
}
