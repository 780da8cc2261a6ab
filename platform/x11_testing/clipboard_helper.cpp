/*
 * Both factories only build an argument list; start launches the program and hands out the object
 * once the expected line has been reported.
 */
#include "platform/x11_testing/clipboard_helper.h"

namespace velto::x11_testing {

std::unique_ptr<ClipboardHelper> ClipboardHelper::copy(const std::string& display,
                                                       const std::vector<std::pair<std::string, std::string>>& formats) {
  std::vector<std::string> args = {display, "own"};
  for (const auto& [format, data] : formats) {
    // Text "hi" on display ":5" gives ":5", "own", "UTF8_STRING", "hi".
    args.push_back(format);
    args.push_back(data);
  }
  return start(std::move(args), "owned");
}

std::unique_ptr<ClipboardHelper> ClipboardHelper::manager(const std::string& display) {
  return start({display, "manager"}, "ready");
}

std::unique_ptr<ClipboardHelper> ClipboardHelper::start(std::vector<std::string> args, const std::string& ready) {
  args.insert(args.begin(), VELTO_CLIPBOARD_HELPER_PATH);
  auto child = testing_support::ReportingChild::start(std::move(args));
  // A helper that cannot open its display exits without reporting, so the caller gets null.
  if (!child || !child->wait_for(ready, std::chrono::seconds(20))) return nullptr;
  return std::unique_ptr<ClipboardHelper>(new ClipboardHelper(std::move(child)));
}

}  // namespace velto::x11_testing
