#pragma once
// Delivery of finished dictations: one thread stands in for the desktop shell's main thread and
// runs each paste job in turn through the dictation guard (paste, card, or clipboard by the
// focus it finds), and plain pastes of a text asked for outside a dictation.

#include <memory>

#include "actions/dictation_app.h"
#include "dictation_guard/dictation_guard.h"

namespace velto::actions {

// `app` is held weakly: the delivery belongs to it. Jobs queued after the app is gone are dropped.
std::shared_ptr<Delivery> start_main_thread_delivery(std::weak_ptr<DictationApp> app,
                                                     dictation_guard::GuardServices services);

}  // namespace velto::actions
