// A program that calls the event library alone.
#include "em_evt.h"

int main()
{
    (void)evt_class_compare(static_cast<evt_class_t>(0), static_cast<evt_class_t>(0));
    return 0;
}
