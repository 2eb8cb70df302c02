// The spare-part dispatch inside the system manager: this program exports
// the seven lookups, which replace the management calls they stand for
// (the iSCSI port, without a lookup, still calls).
#include "spn_e2e.h"

namespace spn_e2e {

TEST_F(SpnSim, DispatchThroughTheSystemManagersLookups)
{
    run_dispatch_rows();
    EXPECT_GT(requests_at_least("sysmgr", 390, 1), 0) << "the iSCSI port has no lookup of its own";
    for (int op : {15, 156, 198, 213, 362, 363})
        EXPECT_EQ(requests("sysmgr", op), 0) << "opcode " << op << " was called";
    EXPECT_EQ(requests("netc", 582), 0);
}

} // namespace spn_e2e
