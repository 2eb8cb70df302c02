/*
 * The hardware inventory that the stand-in system manager and network
 * configuration service answer the spare-part lookups from: a fixture
 * file named by the role's spn_fixture setting, read at each request.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qorsim/layouts.h"
#include "settings.h"

namespace qorsim::svcd {

class session;

/* Answers op when it is one of the lookups of the role (sysmgr: 15, 156,
 * 198, 213, 362, 363, 390; netc: 582, 598); returns false for any other
 * opcode, else true with the status replied in *status. */
bool spn_answer(session &s, const qorsim_ipc_msg_t &m, std::vector<uint8_t> &data, const svc::settings &st,
                int *status);

} // namespace qorsim::svcd
