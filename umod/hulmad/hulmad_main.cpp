// hulmad, the node server: the node's file and OS service.
#include "hulmad_start.h"

int main(int argc, char **argv)
{
    return hulmad_main(argc, argv);
}
