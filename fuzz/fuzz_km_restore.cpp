// The reader of a key backup text given back for a restore.  The first
// byte picks the input: even, a whole text (the system serial number taken
// from the text's own field, so that the reader goes past that check),
// read, its local backup found and its external part deciphered; odd, a
// deciphered external record, checked.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "hulmad_km_backup.h"
#include "qor_platform.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    // The key derivation's serial number, without asking the platform.
    snprintf(system_serial_number, sizeof(system_serial_number), "1234567");
    std::vector<char> buf(data + 1, data + size);
    char serial[KM_SERNUM_FIELD + 1] = "1234567";
    char ertxt[MC_ERTXT_LEN];
    km_restore_ext_t ext{};
    if (data[0] & 1) {
        ext.plain_size = buf.size();
        ext.plain_length = buf.size() - (data[0] >> 1) % (buf.size() + 1);
        ext.plain = static_cast<unsigned char *>(malloc(buf.size() + 1));
        memcpy(ext.plain, buf.data(), buf.size());
        ext.total = buf.size() >= KM_EXT_HEADER_LEN ? buf.size() - KM_EXT_HEADER_LEN : 0;
        if (buf.size() >= KM_EXT_HEADER_LEN)
            memcpy(serial, buf.data() + KM_EXT_SERIAL_OFF, KM_SERNUM_FIELD);
        km_restore_check_record(&ext, serial, ertxt);
        km_restore_ext_free(&ext);
        return 0;
    }
    if (buf.size() >= 19)
        memcpy(serial, buf.data() + 8, KM_SERNUM_FIELD);
    km_restore_text_t text;
    if (km_restore_read_state(buf.data(), buf.size(), serial, &text, ertxt) != 0 ||
        km_restore_find_local(buf.data(), buf.size(), &text, ertxt) != 0)
        return 0;
    km_restore_open_external(&text, "fuzz", serial, &ext, ertxt);
    km_restore_ext_free(&ext);
    return 0;
}
