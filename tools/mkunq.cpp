// mkunq: writes a settings file holding the default settings.
//   mkunq PATH
// The file's stamp is SOURCE_DATE_EPOCH when that is set (reproducible builds), else now.
#include <cstdio>
#include <cstdlib>

#include "runtime/settings.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: mkunq PATH\n");
        return 2;
    }
    ost::settings_record rec;
    ost::settings_new(rec);
    if (const char* epoch = std::getenv("SOURCE_DATE_EPOCH")) rec.stamp = static_cast<uint32_t>(std::strtoul(epoch, nullptr, 10));
    int rc = ost::settings_write(rec, argv[1]);
    if (rc != 0) {
        std::fprintf(stderr, "mkunq: can't write %s (code %d)\n", argv[1], rc);
        return 1;
    }
    return 0;
}
