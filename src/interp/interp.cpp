/*
 * Ends an interpreter record's life by giving its tracked go-file text block, if it holds one,
 * back through OST_FREE.
 */
#include "interp/interp.h"

#include <memory>

#include "runtime/text.h"

namespace ost {

namespace {
std::unique_ptr<Interp> g_interp;
}

Interp::~Interp() {
    if (text != nullptr) OST_FREE(text);
}

Interp& interp() {
    if (!g_interp) g_interp = std::make_unique<Interp>();
    return *g_interp;
}

void reset_interp() {
    g_interp.reset();
    g_interp = std::make_unique<Interp>();
}

}  // namespace ost
