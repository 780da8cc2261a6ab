#pragma once
// What the dictation card and overlay commands need of the window subsystem, behind one narrow
// interface. The application registers its implementation as a managed object
// (`WindowServices`); until it does, `LoggingWindowServices` serves: it logs each request and
// has no card text. Every method may be called from any thread; window work is scheduled on the
// main thread and never awaited.

#include <optional>
#include <string>

#include "commands/call.h"

namespace velto::commands {

class WindowServices {
 public:
  virtual ~WindowServices() = default;
  // Hides the dictation card.
  virtual void close_dictation_card() = 0;
  // The card's page measured itself at `height` logical points: the card window grows or shrinks
  // to it, its bottom edge staying on the screen edge. A height that is not finite changes nothing.
  virtual void fit_dictation_card(double height) = 0;
  // The text of the card's latest showing; none before the first.
  virtual std::optional<std::string> dictation_card_text() = 0;
  // The overlay's pill was pressed: its next moves are the user's drag.
  virtual void start_overlay_drag() = 0;
};

class LoggingWindowServices final : public WindowServices {
 public:
  void close_dictation_card() override;
  void fit_dictation_card(double height) override;
  std::optional<std::string> dictation_card_text() override;
  void start_overlay_drag() override;
};

// The registered services, or the process-wide LoggingWindowServices.
WindowServices& windows_of(AppContext& app);

}  // namespace velto::commands
