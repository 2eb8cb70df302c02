// Generic hash map: model tests against std::unordered_map, rehash growth,
// key ownership of every key set, full-width integer keys, iteration,
// primes, the printed statistics, the locked variants and panic texts.
#include <gtest/gtest.h>

#include "qor_test_death.h"

#include <sys/resource.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "qor_hashtable.h"

namespace {

// Keys and values travel through the map as void *, so the tests pack plain integers into pointers
// that are compared but not dereferenced. ival(0) is the null pointer, which an unchanged map also
// returns for an absent key.
void *ival(intptr_t v)
{
    return reinterpret_cast<void *>(v);
}

// Every entry reached by iteration, as value -> times seen.
std::map<void *, int> iterate(hashtable_t *t)
{
    // Counting per value, rather than collecting a list, lets a test tell an entry visited twice
    // from one visited once. A value that was not reached reads as 0, because operator[] creates
    // it that way.
    std::map<void *, int> seen;
    hashtable_itr_t it = hashtable_iterator(t);
    while (hashtable_has_next(&it))
        seen[hashtable_next(&it)]++;
    return seen;
}

TEST(HashtableModelTest, StringKeysMatchUnorderedMap)
{
    // Starting with 3 buckets forces repeated rehashes while entries are added: the third key
    // would make the load 1.0, above the 0.75 limit.
    hashtable_t *t = create_string_hashtable(3, 0.75f);
    std::unordered_map<std::string, intptr_t> model;
    // A fixed seed repeats the same sequence on every run with the same standard library, so a
    // failure can be reproduced.
    std::mt19937 rng(7);
    // 5000 possible keys over 100000 operations means each key comes up about 20 times, so
    // replacing, removing and missing are all exercised.
    std::uniform_int_distribution<int> keys(0, 4999);

    // The operation number is the stored value. Counting from 1 keeps each value unique and
    // different from nullptr, the answer for an absent key.
    for (intptr_t op = 1; op <= 100000; op++) {
        std::string k = "key-" + std::to_string(keys(rng));
        // The pointer leads into a string that dies at the end of this pass, so the map must not
        // keep it.
        char *kp = k.data();
        switch (rng() % 3) {
        case 0: {
            // The model is read before it changes, because hashtable_put returns the value it
            // replaced, or nullptr for a new key.
            auto old = model.find(k);
            void *expect = old == model.end() ? nullptr : ival(old->second);
            ASSERT_EQ(hashtable_put(t, kp, ival(op)), expect) << k;
            model[k] = op;
            break;
        }
        case 1: {
            auto old = model.find(k);
            void *expect = old == model.end() ? nullptr : ival(old->second);
            ASSERT_EQ(hashtable_remove(t, kp), expect) << k;
            model.erase(k);
            break;
        }
        default: {
            auto cur = model.find(k);
            ASSERT_EQ(hashtable_get(t, kp), cur == model.end() ? nullptr : ival(cur->second));
            ASSERT_EQ(hashtable_contains_key(t, kp), cur != model.end());
        }
        }
        ASSERT_EQ(hashtable_size(t), static_cast<int>(model.size()));
        // The limit holds after every operation, so growth must be finished within the put that
        // would exceed it.
        ASSERT_LE(hashtable_load(t), 0.75f);
    }

    // Stored values are distinct, so equal sizes together with one sighting of each model value
    // rule out lost, extra and repeated entries.
    std::map<void *, int> seen = iterate(t);
    ASSERT_EQ(seen.size(), model.size());
    for (auto &[k, v] : model)
        EXPECT_EQ(seen[ival(v)], 1) << k;
    EXPECT_TRUE(is_prime(hashtable_buckets(t)));
    delete_hashtable(t);
}

TEST(HashtableModelTest, IntegerKeysCompareFullWidth)
{
    hashtable_t *t = create_int_hashtable(10, 0.75f);
    std::unordered_map<intptr_t, intptr_t> model;
    std::mt19937_64 rng(11);
    // The keys take 64 low halves and 64 high halves: 4096 keys but only 64 hashes. Chains get
    // long and no rehash can split them, so correct answers depend on the comparison function.
    for (intptr_t op = 1; op <= 100000; op++) {
        // Keys that share their low 32 bits collide in int_hash but differ.
        intptr_t k = static_cast<intptr_t>(rng() % 64) | (static_cast<intptr_t>(rng() % 64) << 32);
        // Three puts to one remove on average keep the map well filled while removals still hit
        // the middle of long chains.
        if (rng() % 4 != 0) {
            auto old = model.find(k);
            ASSERT_EQ(hashtable_put(t, ival(k), ival(op)), old == model.end() ? nullptr : ival(old->second));
            model[k] = op;
        } else {
            auto old = model.find(k);
            ASSERT_EQ(hashtable_remove(t, ival(k)), old == model.end() ? nullptr : ival(old->second));
            model.erase(k);
        }
        ASSERT_EQ(hashtable_size(t), static_cast<int>(model.size()));
    }
    for (auto &[k, v] : model)
        EXPECT_EQ(hashtable_get(t, ival(k)), ival(v));
    delete_hashtable(t);
}

TEST(HashtableTest, FiveAndTwoToThe32PlusFiveAreDistinct)
{
    hashtable_t *t = create_int_hashtable(10, 0.75f);
    // This is 4294967301, which becomes 5 when cut to 32 bits.
    intptr_t big = (intptr_t{1} << 32) + 5;
    EXPECT_EQ(hashtable_put(t, ival(5), ival(50)), nullptr);
    EXPECT_EQ(hashtable_put(t, ival(big), ival(60)), nullptr);
    EXPECT_EQ(hashtable_size(t), 2);
    EXPECT_EQ(hashtable_get(t, ival(5)), ival(50));
    EXPECT_EQ(hashtable_get(t, ival(big)), ival(60));
    // A comparison through a 32-bit difference would give 0 here and merge the two keys. The sign
    // is checked below as well: 5 sorts before the large key.
    EXPECT_NE(int_cmp(ival(5), ival(big)), 0);
    EXPECT_NE(qor_u64_cmp(ival(5), ival(big)), 0);
    EXPECT_LT(int_cmp(ival(5), ival(big)), 0);
    EXPECT_LT(qor_u64_cmp(ival(5), ival(big)), 0);
    EXPECT_EQ(int_cmp(ival(big), ival(big)), 0);
    // Key 0 is a valid integer key.
    EXPECT_EQ(hashtable_put(t, ival(0), ival(1)), nullptr);
    EXPECT_TRUE(hashtable_contains_key(t, ival(0)));
    delete_hashtable(t);
}

TEST(HashtableTest, GrowsToNextPrimeAboveTwiceTheBuckets)
{
    hashtable_t *t = create_int_hashtable(10, 0.75f);
    // Seven entries in 10 buckets give 0.7, still within 0.75. The eighth gives 0.8, and the table
    // moves to 23, the first prime above 20.
    for (intptr_t k = 1; k <= 7; k++)
        hashtable_put(t, ival(k), ival(k * 10));
    EXPECT_EQ(hashtable_buckets(t), 10); // load 0.7
    hashtable_put(t, ival(8), ival(80)); // load 0.8
    EXPECT_EQ(hashtable_buckets(t), 23);
    // A new bucket count changes where keys belong, so each one is looked up again to show that
    // the rehash relinked it correctly.
    for (intptr_t k = 1; k <= 8; k++)
        EXPECT_EQ(hashtable_get(t, ival(k)), ival(k * 10));
    EXPECT_EQ(hashtable_put(t, ival(8), ival(81)), ival(80)); // replacing does not grow
    EXPECT_EQ(hashtable_size(t), 8);
    delete_hashtable(t);

    // Up to 100000 buckets the target is the prime after twice the size. 150000 goes to 250007,
    // the prime after 250000, so that table gains about 100000 buckets instead of doubling.
    const struct {
        int buckets;
        int grown;
    } cases[] = {{1, 3}, {100, 211}, {100000, 200003}, {150000, 250007}};
    for (auto c : cases) {
        // Even one entry in 150000 buckets is a load of about 0.0000067, well above this limit.
        hashtable_t *g = create_int_hashtable(c.buckets, 1e-9f); // the first key grows it
        hashtable_put(g, ival(1), ival(2));
        EXPECT_EQ(hashtable_buckets(g), c.grown) << c.buckets;
        EXPECT_EQ(hashtable_get(g, ival(1)), ival(2));
        delete_hashtable(g);
    }
}

TEST(HashtableTest, PutRemoveAndInvalidValue)
{
    hashtable_t *t = create_string_hashtable(10, 0.75f);
    char a[] = "alpha";
    EXPECT_TRUE(hashtable_is_empty(t));
    EXPECT_EQ(hashtable_put(t, a, ival(1)), nullptr);
    EXPECT_EQ(hashtable_put(t, a, ival(2)), ival(1));
    EXPECT_EQ(hashtable_size(t), 1);

    // From here an absent key is reported as -1 instead of nullptr by get, by remove and by a put
    // that adds a new key.
    set_invalid_value(t, ival(-1));
    char b[] = "beta";
    EXPECT_EQ(hashtable_get(t, b), ival(-1));
    EXPECT_EQ(hashtable_remove(t, b), ival(-1));
    EXPECT_EQ(hashtable_put(t, b, ival(3)), ival(-1));
    EXPECT_EQ(hashtable_size(t), 2);
    EXPECT_FLOAT_EQ(hashtable_load(t), 0.2f);
    EXPECT_EQ(hashtable_remove(t, a), ival(2));
    EXPECT_FALSE(hashtable_contains_key(t, a));
    // Clearing drops the entries but keeps the map usable, and the configured invalid value
    // survives, as the lookup of the removed key shows.
    hashtable_clear(t);
    EXPECT_TRUE(hashtable_is_empty(t));
    EXPECT_EQ(hashtable_get(t, b), ival(-1));
    delete_hashtable(t);
}

TEST(HashtableTest, MapOwnsCopiesOfItsKeys)
{
    hashtable_t *s = create_string_hashtable(10, 0.75f);
    char buf[16] = "node-1";
    hashtable_put(s, buf, ival(1));
    // If the map had kept the caller's pointer, its stored key would now read node-2 and the
    // lookup of node-1 would fail.
    strcpy(buf, "node-2");
    char probe[] = "node-1";
    EXPECT_EQ(hashtable_get(s, probe), ival(1));
    EXPECT_EQ(hashtable_get(s, buf), nullptr);
    delete_hashtable(s);

    hashtable_t *u = create_uuid_hashtable(10, 0.75f);
    std::vector<std::pair<std::vector<unsigned char>, intptr_t>> ids;
    for (intptr_t i = 0; i < 50; i++) {
        uuid_t id;
        uuid_generate(id);
        hashtable_put(u, id, ival(i));
        // The bytes are saved before uuid_clear wipes the array, since they are needed for the
        // lookups after the loop.
        ids.emplace_back(std::vector<unsigned char>(id, id + 16), i);
        uuid_clear(id); // the map kept its own copy
    }
    for (auto &[id, v] : ids)
        EXPECT_EQ(hashtable_get(u, id.data()), ival(v));
    delete_hashtable(u);

    hashtable_t *w = create_wwn_hashtable(10, 0.75f);
    unsigned char w1[16] = {0x50, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1};
    unsigned char w2[16] = {0x50, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2};
    hashtable_put(w, w1, ival(1));
    hashtable_put(w, w2, ival(2)); // differs only in the second half
    EXPECT_EQ(hashtable_size(w), 2);
    // The caller's array is changed after the put, so the lookup uses a fresh array with the
    // original bytes.
    w1[0] = 0;
    unsigned char again[16] = {0x50, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1};
    EXPECT_EQ(hashtable_get(w, again), ival(1));
    // The first array is bytewise smaller, yet the result is 1, so the sign must not be taken as
    // byte order.
    EXPECT_EQ(wwn_cmp(again, w2), 1);
    delete_hashtable(w);
}

TEST(HashtableTest, KeyHashes)
{
    char abc[] = "abc";
    // Each step multiplies by 31 and adds the next byte: 97, then 3105, then 96354.
    EXPECT_EQ(string_hash(abc), (97u * 31 + 98) * 31 + 99);
    char high[] = "\xff";
    // As a signed byte 0xff is -1, which wraps to 0xFFFFFFFF; read as unsigned it would hash to
    // 255.
    EXPECT_EQ(string_hash(high), 0xFFFFFFFFu); // bytes count as signed
    EXPECT_EQ(int_hash(ival((intptr_t{7} << 32) + 9)), 9u);
    unsigned char bytes[16] = {1, 2};
    EXPECT_EQ(uuid_hash(bytes), wwn_hash(bytes));
}

// The delete callback receives only the key, so the count has to live outside it. A test must
// reset it before use.
int deleted_keys;
void *counting_new_key(void *k)
{
    return k;
}
void counting_delete_key(void *)
{
    deleted_keys++;
}

TEST(HashtableTest, KeysDisposedOnRemoveClearAndDelete)
{
    deleted_keys = 0;
    // Six keys do not fit 4 buckets at 0.75, so the table also rehashes here. The count of 0 below
    // therefore shows that moving entries does not dispose of their keys.
    hashtable_t *t = new_hashtable(4, 0.75f, int_hash, int_cmp, counting_new_key, counting_delete_key);
    for (intptr_t k = 1; k <= 6; k++)
        hashtable_put(t, ival(k), ival(k));
    hashtable_put(t, ival(1), ival(9)); // replacing keeps the stored key
    EXPECT_EQ(deleted_keys, 0);
    hashtable_remove(t, ival(2));
    EXPECT_EQ(deleted_keys, 1);
    // Five of the six keys are left, so clearing brings the count from 1 to 6. The key added
    // afterwards is the seventh, disposed of by delete_hashtable.
    hashtable_clear(t);
    EXPECT_EQ(deleted_keys, 6);
    hashtable_put(t, ival(3), ival(3));
    delete_hashtable(t);
    EXPECT_EQ(deleted_keys, 7);
}

TEST(HashtableTest, IterationVisitsEveryEntryOnce)
{
    // Four entries in 7 buckets give a load of 0.57, so no rehash disturbs the order checked
    // below.
    hashtable_t *t = create_int_hashtable(7, 0.75f);
    hashtable_itr_t empty = hashtable_iterator(t);
    EXPECT_FALSE(hashtable_has_next(&empty));

    // Keys 0, 7, 14 share bucket 0; 3 is alone in bucket 3.
    for (intptr_t k : {0, 7, 14, 3})
        hashtable_put(t, ival(k), ival(k + 100));
    std::vector<void *> order;
    hashtable_itr_t it = hashtable_iterator(t);
    while (hashtable_has_next(&it))
        order.push_back(hashtable_next(&it));
    // Buckets are walked in ascending order, and entries within a bucket in the order they were
    // added.
    EXPECT_EQ(order, (std::vector<void *>{ival(100), ival(107), ival(114), ival(103)}));
    delete_hashtable(t);
}

TEST(PrimeTest, IsPrimeAndNextPrime)
{
    // These functions count 1 as a prime, and next_prime returns a strictly larger number, so 3
    // gives 5. The squares 25, 49 and 121 would pass as primes if the divisor search stopped
    // before the root.
    const struct {
        int n;
        int prime;
        int next;
    } cases[] = {
        {-5, 0, 1},  {0, 0, 1},    {1, 1, 2},     {2, 1, 3},     {3, 1, 5},       {4, 0, 5},
        {5, 1, 7},   {7, 1, 11},   {9, 0, 11},    {20, 0, 23},   {25, 0, 29},     {35, 0, 37},
        {49, 0, 53}, {97, 1, 101}, {121, 0, 127}, {200, 0, 211}, {7919, 1, 7927}, {250000, 0, 250007},
    };
    for (auto c : cases) {
        EXPECT_EQ(is_prime(c.n), c.prime) << c.n;
        EXPECT_EQ(next_prime(c.n), c.next) << c.n;
    }
    // Against trial division for every number up to 2000.
    for (int n = 5; n < 2000; n++) {
        bool prime = true;
        for (int d = 2; d * d <= n; d++)
            prime = prime && n % d != 0;
        EXPECT_EQ(is_prime(n), prime ? 1 : 0) << n;
    }
}

TEST(HashtableTest, PrintedStatistics)
{
    hashtable_t *t = create_int_hashtable(3, 0.75f);
    // Keys 1 and 4 both leave remainder 1 with 3 buckets, so one chain holds both. The load of 2/3
    // stays below the limit and the table does not grow.
    hashtable_put(t, ival(1), ival(1));
    hashtable_put(t, ival(4), ival(4));
    testing::internal::CaptureStdout();
    hashtable_print_buckets(t);
    // Text still waiting in the stdio buffer has to reach the capture before it is read.
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[0] 0\n[1] 2\n[2] 0\n\nsize: 2, buckets: 3, load: 0.666667\n");
    delete_hashtable(t);
}

TEST(HashtableTest, LockedVariantsFromSeveralThreads)
{
    hashtable_t *t = create_int_hashtable(5, 0.75f);
    std::vector<std::thread> threads;
    for (intptr_t th = 0; th < 4; th++) {
        threads.emplace_back([t, th] {
            for (intptr_t i = 0; i < 2000; i++) {
                // Each thread has its own key range, so the final content does not depend on how
                // the threads interleave. Each odd step removes the even key before it, leaving
                // 1000 of 2000 keys per thread and 4000 in all.
                intptr_t k = th * 100000 + i;
                hashtable_put_mutex(t, ival(k), ival(k));
                if (i % 2 == 1)
                    hashtable_remove_mutex(t, ival(k - 1));
                (void)hashtable_get_mutex(t, ival(k));
                (void)hashtable_contains_key_mutex(t, ival(k));
            }
        });
    }
    // All threads must be joined before the size is final; destroying a joinable std::thread would
    // also end the process.
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(hashtable_size_mutex(t), 4000);
    EXPECT_FALSE(hashtable_is_empty_mutex(t));

    hashtable_lock(t);
    // The plain call is used between lock and unlock, where the caller already holds the lock.
    int size = hashtable_size(t);
    hashtable_unlock(t);
    EXPECT_EQ(size, 4000);
    hashtable_clear_mutex(t);
    EXPECT_TRUE(hashtable_is_empty_mutex(t));
    delete_hashtable(t);
}

// Plays a key copy that failed, by returning null for whatever key it is given.
void *failing_new_key(void *)
{
    return nullptr;
}

TEST(HashtableTest, PanicTexts)
{
    // The load is entries divided by buckets, so a bucket count of 0 is refused at creation, as is
    // a load limit of 0.
    EXPECT_QOR_PANIC(create_int_hashtable(0, 0.75f), "Assertion failed: buckets > 0");
    EXPECT_QOR_PANIC(create_int_hashtable(10, 0.0f), "Assertion failed: maximum_load_ratio > 0");
    // A key copy that could not be made is not stored as an empty key.
    hashtable_t *t = new_hashtable(4, 0.75f, string_hash, string_cmp, failing_new_key, delete_string_key);
    char k[] = "k";
    EXPECT_QOR_PANIC(hashtable_put(t, k, ival(1)), "Assertion failed: node->key != NULL");
    delete_hashtable(t);
}

} // namespace
