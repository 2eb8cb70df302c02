/*
 * What the IPC helpers of this library take from libulvipc and libclus.
 *
 * Those libraries link this one, so this one references their symbols
 * without linking them; libcomm's link interface carries both, so every
 * program that links libcomm links them too.
 */
#ifndef COMM_IPC_H
#define COMM_IPC_H

#include "ulvipc.h"
#include "qor_clus.h"

#endif /* COMM_IPC_H */
