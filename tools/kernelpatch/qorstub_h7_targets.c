// SPDX-License-Identifier: GPL-2.0
/* The stand-in built without row 7's name: its targets. */
#define QORSTUB_HIDE7
#include "qorstub_targets.c"
