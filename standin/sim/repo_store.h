/*
 * The repository's tables on disk (STATE/pr/tables) and its generation
 * (STATE/pr/generation). See repo_store.cpp for the format and its crash
 * cases.
 */
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qorsim::repo {

/* Keys compare as unsigned bytes, a prefix before its extensions. */
using entries = std::map<std::string, std::string>;

struct table {
    std::string name;
    uint32_t number = 0;
    int32_t flags = 0;
    entries data;
};

class store {
public:
    store() = default;
    ~store();
    store(const store &) = delete;
    store &operator=(const store &) = delete;

    /* Loads every table of dir/tables and bumps the generation. */
    bool open(const std::string &pr_dir, std::string &err);
    uint32_t generation() const { return generation_; }
    bool bump_generation(std::string &err);

    std::map<std::string, table> &tables() { return tables_; }
    table *by_number(uint32_t number);
    uint32_t next_number() { return next_number_++; }

    /* Writes t durably; on return true the file holds exactly t. */
    bool save(const table &t, std::string &err);
    /* Removes t's file durably. */
    bool remove(const table &t, std::string &err);

    /* The file image of a table, and its parser (both for tests too). */
    static std::vector<uint8_t> encode(const table &t);
    static bool decode(const std::vector<uint8_t> &bytes, table &t, std::string &err);

private:
    std::string file_of(const table &t) const;
    bool sync_dir(std::string &err);
    bool write_generation(uint32_t g, std::string &err);

    std::string dir_;  /* STATE/pr */
    std::string tdir_; /* STATE/pr/tables */
    int tdir_fd_ = -1;
    uint32_t generation_ = 0;
    uint32_t next_number_ = 1;
    std::map<std::string, table> tables_;
};

} // namespace qorsim::repo
