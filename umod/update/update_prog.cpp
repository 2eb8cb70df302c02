// The updater's entry point.
#include "update.h"

int main(int argc, char **argv)
{
    return update_main(argc, argv);
}
