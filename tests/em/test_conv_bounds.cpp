// Every row function on events that lie: a bare 48-byte header and a
// full-length record of 0xFF bytes without any terminator.  Under ASan a
// read past total_len or a write past the caller's buffer fails the test;
// each text stays terminated inside its buffer.  The ASIC layouts of all
// four generations are taken in turn.
#include <stdlib.h>

#include <memory>

#include <gtest/gtest.h>

#include "em_comp.h"
#include "em_orvan_hook.h"
#include "em_render.h"

using namespace em_conv;

namespace {

struct heap_event {
    std::unique_ptr<char[]> bytes;
    evt_t *e;
    heap_event(int type, qor_u32 len, int fill)
        : bytes(new char[len]), e(reinterpret_cast<evt_t *>(bytes.get()))
    {
        memset(bytes.get(), fill, len);
        evt_init(e, EVT_SEV_MAJOR, EVT_ALERT_CLASS, type, len);
    }
};

void check_text(conv_data_to_str fn, evt_t *e, size_t size, int type)
{
    if (fn == nullptr)
        return;
    std::unique_ptr<char[]> buf(new char[size]);
    buf[0] = '\0';
    fn(e, buf.get());
    EXPECT_LT(strnlen(buf.get(), size), size) << "type " << type << ": text not terminated";
}

void sweep(int series)
{
    for (int type = 0; type < EM_EVT_TYPE_ROWS; type++) {
        const type_info_t &row = type_info_table[type];
        for (int variant = 0; variant < 2; variant++) {
            heap_event ev(type, variant == 0 ? EVT_HDR_LEN : MAX_EVENT_LEN, variant == 0 ? 0 : 0xFF);
            SCOPED_TRACE(testing::Message() << "series " << series << ", type " << type << ", "
                                            << (variant == 0 ? "48-byte event" : "0xFF record"));
            check_text(row.evt_conv_fn, ev.e, MAX_EVT_DATA_STRLEN, type);
            check_text(row.short_conv_fn, ev.e, MAX_EVT_SHORTDESC_STRLEN, type);
            check_text(row.xml_conv_fn, ev.e, MAX_EVT_DATA_STRLEN, type);
            check_text(row.get_alertmeta_fn, ev.e, MAX_EVT_DATA_STRLEN, type);
            evt_component_info_t info{};
            row.get_compinfo_fn(ev.e, &info);
            EXPECT_LE(info.count, EVT_MAX_COMPONENTS);
            heap_event other(type, variant == 0 ? EVT_HDR_LEN : MAX_EVENT_LEN, 0xFF);
            row.compare_evt_fn(ev.e, other.e);
        }
    }
}

} // namespace

TEST(EmConvBounds, EveryRowFunctionStaysInsideTheEvent)
{
    series_scope s(10);
    testing::internal::CaptureStdout(); // the diagnostics of unknown port types
    for (int series : {10, 13, 24, 40}) {
        s.set(series);
        sweep(series);
    }
    testing::internal::GetCapturedStdout();
}
