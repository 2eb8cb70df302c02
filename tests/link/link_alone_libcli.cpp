// A program that calls the management-call client alone.
#include "qor_mcall.h"

int main()
{
    mcall_free(mcall_alloc(0, sizeof(mcall_t)));
    return 0;
}
