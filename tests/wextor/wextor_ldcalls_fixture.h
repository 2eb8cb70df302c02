// The requests of calls 539 and 543 on the in-process cluster of
// wextor_ld_fixture.h, and what reached the kernels: the batches in the
// journal and the kernels' view of a logical disk.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "qor_mcall.h"
#include "qor_test_journal.h"
#include "toc_ldcalls.h"
#include "wextor_ld_fixture.h"

namespace wx_test {

// A batch as the kernel saw it: node, the caller's io_len and status.
struct batch_sent {
    int node;
    uint32_t io_len;
    int status = 0;
    bool operator<(const batch_sent &o) const { return node < o.node; }
    bool operator==(const batch_sent &o) const = default;
    friend void PrintTo(const batch_sent &s, std::ostream *os)
    {
        *os << "node " << s.node << " io_len " << s.io_len << " status " << s.status;
    }
};

class LdCalls : public wx_test::LdCluster {
protected:
    // A request of the call with its entries; the status and the text.
    template <class Ent>
    status_t call(qor_u32 op, const std::vector<Ent> &ents, uint32_t announced, std::string *text = nullptr)
    {
        size_t at = op == 539 ? MCTS_SETBACKUP_ENTRIES : MCTS_LDOWNER_ENTRIES;
        std::vector<uint8_t> buf(at + 40 * ents.size(), 0);
        auto *h = reinterpret_cast<mcall_t *>(buf.data());
        h->mc_opcode = static_cast<mcops_e_t>(op);
        h->mc_size = static_cast<qor_u32>(buf.size());
        if (op == 539)
            memcpy(buf.data() + at - 4, &announced, 4);
        else
            memcpy(buf.data() + sizeof(mcall_t) + 1, &announced, 4);
        if (!ents.empty())
            memcpy(buf.data() + at, ents.data(), 40 * ents.size());
        mcall_t *p = h;
        status_t s;
        {
            qor::mutex_guard g(&toc_mtx);
            s = op == 539 ? mcall_ldsk_newbk(&p) : mcall_set_ldowner(&p);
        }
        if (text)
            *text = p->mc_ertxt;
        return s;
    }
    // Either call with entries in 539's form (543's has the same layout).
    status_t call_either(qor_u32 op, const std::vector<mcts_setbackup_entry_t> &ents, uint32_t announced,
                         std::string *text = nullptr)
    {
        if (op == 539)
            return call(539, ents, announced, text);
        std::vector<mcts_ldowner_ent_t> o(ents.size());
        if (!ents.empty())
            memcpy(o.data(), ents.data(), 40 * ents.size());
        return call(543, o, announced, text);
    }
    static mcts_setbackup_entry_t setbackup(uint32_t id, uint8_t owner, uint8_t backup, uint32_t mask)
    {
        mcts_setbackup_entry_t e{};
        e.tsb_ldid = id;
        e.tsb_owner = {owner, 0, 0, 100u + owner};
        e.tsb_backup = {backup, 0, 0, 100u + backup};
        e.tsb_backup2 = {253, 0, 0, 0};
        e.tsb_backup3 = {253, 0, 0, 0};
        e.tsb_nodes = mask;
        return e;
    }
    static mcts_ldowner_ent_t ldowner(uint32_t id, uint8_t owner, uint8_t backup, uint32_t mask)
    {
        mcts_setbackup_entry_t e = setbackup(id, owner, backup, mask);
        mcts_ldowner_ent_t o;
        memcpy(&o, &e, sizeof o);
        return o;
    }
    int batches() const { return qor_test_journal_count(*cluster_, "LDCMD_NEWBK_BATCH"); }
    // The logical disks of the batches to a node, in order (the kernel's
    // line per entry).
    std::vector<int> lds_to(int node) const
    {
        std::string j = cluster_->ctl("journal --name LDCMD_NEWBK_BATCH");
        std::vector<int> t;
        std::regex re("\"kind\":\"ld\",\"name\":\"LDCMD_NEWBK_BATCH\",\"target\":" + std::to_string(node) +
                      ",\"status\":0,\"info\":\\{\"ld\":([0-9]+)");
        for (auto it = std::sregex_iterator(j.begin(), j.end(), re); it != std::sregex_iterator(); ++it)
            t.push_back(std::stoi((*it)[1]));
        return t;
    }
    // The kernels' view of an LD on a node: the "ld show" answer.
    std::string show(int node, uint32_t id) const
    {
        return cluster_->ctl("ld show " + std::to_string(node) + " " + std::to_string(id));
    }
    using sent = batch_sent;
    // The batches in the journal's order.
    std::vector<sent> batches_sent() const
    {
        std::string j = cluster_->ctl("journal --limit 100000000 --name LDCMD_NEWBK_BATCH");
        std::vector<sent> t;
        std::regex re(
            "\"kind\":\"ioctl\",\"name\":\"LDCMD_NEWBK_BATCH\",\"target\":([0-9]+),\"status\":([0-9]+),"
            "\"info\":\\{\"io_len\":([0-9]+)");
        for (auto it = std::sregex_iterator(j.begin(), j.end(), re); it != std::sregex_iterator(); ++it)
            t.push_back(
                {std::stoi((*it)[1]), static_cast<uint32_t>(std::stoul((*it)[3])), std::stoi((*it)[2])});
        return t;
    }
    // The nodes the batches went to, in the journal's order.
    std::vector<int> targets() const
    {
        std::string j = cluster_->ctl("journal --name LDCMD_NEWBK_BATCH");
        std::vector<int> t;
        std::regex re("\"kind\":\"ioctl\",\"name\":\"LDCMD_NEWBK_BATCH\",\"target\":([0-9]+)");
        for (auto it = std::sregex_iterator(j.begin(), j.end(), re); it != std::sregex_iterator(); ++it)
            t.push_back(std::stoi((*it)[1]));
        return t;
    }
};

} // namespace wx_test
