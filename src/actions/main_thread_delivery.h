#pragma once
// Delivery of finished dictations: one thread stands in for the desktop shell's main thread and
// runs each paste job in turn (paste, or copy when the dictation was interrupted). Linux offers
// no accessibility query for the focused element, so the focus always reads as unknown: a
// normal dictation is pasted, an interrupted one is copied to the clipboard.

#include <memory>

#include "actions/dictation_app.h"
#include "clipboard/delivery_context.h"

namespace velto::actions {

// `app` is held weakly: the delivery belongs to it. Jobs queued after the app is gone are dropped.
std::shared_ptr<Delivery> start_main_thread_delivery(std::weak_ptr<DictationApp> app,
                                                     clipboard::DeliveryContext context);

// The job's body, exposed for tests: runs on the delivery thread.
void paste_or_copy_guarded(DictationApp& app, const clipboard::DeliveryContext& context, PasteJob job);

}  // namespace velto::actions
