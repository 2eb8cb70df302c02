/*
 * Prime tests for the hash map's bucket counts.  Candidates above 3 are
 * the numbers 6k - 1 and 6k + 1.
 */
#include "qor_hashtable.h"

extern "C" int is_prime(int n)
{
    if (n < 1)
        return 0;
    if (n < 4)
        return 1; /* 1, 2 and 3 count as prime */
    if (n % 2 == 0 || n % 3 == 0)
        return 0;
    for (long long k = 6;; k += 6) {
        if ((k - 1) * (k - 1) > n || k - 1 == n || k + 1 == n)
            return 1;
        if (n % (k - 1) == 0 || n % (k + 1) == 0)
            return 0;
    }
}

extern "C" int next_prime(int n)
{
    if (n < 1)
        return 1;
    if (n < 3)
        return n + 1;
    if (n < 5)
        return 5;
    for (long long k = n / 6;; k++) {
        if (6 * k - 1 > n && is_prime(static_cast<int>(6 * k - 1)))
            return static_cast<int>(6 * k - 1);
        if (6 * k + 1 > n && is_prime(static_cast<int>(6 * k + 1)))
            return static_cast<int>(6 * k + 1);
    }
}
