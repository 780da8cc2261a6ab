#include "platform/shell/own_popups.h"

#include <atomic>

namespace velto::shell {
namespace {

std::atomic<size_t> g_open{0};

}  // namespace

bool own_popup_open() { return g_open.load(std::memory_order_acquire) > 0; }

void note_own_popups(size_t open) { g_open.store(open, std::memory_order_release); }

}  // namespace velto::shell
