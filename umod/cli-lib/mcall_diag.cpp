/*
 * Short names of status codes for diagnostic use.
 */
#include "qor_mcall_log.h"

// Maps numeric status codes to their names, closed by a row with code -1. Rows are not in strict
// numeric order (2 precedes 1, 183 precedes 144) and codes have gaps, such as 32 to 143, so a
// row's position says nothing about its code. The explicit extern gives the const table external
// linkage in C++.
extern "C" const textxlat_t diagtexlat[] = {
    {0, "TE_PASS"},       {2, "TE_ACTIVE"},      {1, "TE_FAIL"},         {3, "TE_OFFLINE"},
    {4, "TE_CRC"},        {5, "TE_NOPATH"},      {6, "TE_NOLPATH"},      {7, "TE_LINKFAIL"},
    {8, "TE_INVALID"},    {9, "TE_SHUTDOWN"},    {10, "TE_PATHDOWN"},    {11, "TE_NOMBUF"},
    {12, "TE_RETRY"},     {13, "TE_INVRESP"},    {14, "TE_NOTMASTER"},   {15, "TE_STOPPED"},
    {16, "TE_NOMEMORY"},  {17, "TE_INUSE"},      {18, "TE_ABORTED"},     {19, "TE_NOSPACE"},
    {20, "TE_LOGGED"},    {21, "TE_TIMEOUT"},    {22, "TE_POWERFAIL"},   {24, "TE_DEVDOWN"},
    {23, "TE_QFULL"},     {25, "TE_DEVBAD"},     {26, "TE_PATHSICK"},    {27, "TE_PATHRST"},
    {28, "TE_NOTREADY"},  {29, "TE_MEDFAIL"},    {30, "TE_UNITATT"},     {31, "TE_NOCHUNK"},
    {183, "TE_PORTSIC"},  {144, "TE_LIPREJECT"}, {145, "TE_HWERR"},      {147, "TE_AUTH_ERR"},
    {150, "TE_NOTFOUND"}, {176, "TE_NOTINUSE"},  {177, "TE_NORESPONSE"}, {178, "TE_ABORTED_NORETRY"},
    {-1, "undefined"},
};
