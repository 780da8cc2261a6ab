// Feeds arbitrary bytes to the request and response frame readers and checks that whatever
// decodes is written back in a form that decodes to the same message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine_supervisor/frames.h"

using namespace velto::engine_supervisor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);

  MemoryByteSource requests(bytes);
  for (int i = 0; i < 4; ++i) {
    auto frame = decode_request_frame(requests);
    if (frame.kind != FrameRead<DecodedRequest>::Kind::Message) break;
    // Writing normalises (an infinite control becomes absent); after that, a round trip must
    // reproduce the frame byte for byte.
    auto first = encode_request_frame(frame.message->request, frame.message->samples);
    if (!first.ok()) continue;  // e.g. a path that is not UTF-8 cannot be written
    MemoryByteSource back(*first);
    auto reread = decode_request_frame(back);
    if (reread.kind != FrameRead<DecodedRequest>::Kind::Message) std::abort();
    auto second = encode_request_frame(reread.message->request, reread.message->samples);
    if (!second.ok() || *second != *first) std::abort();
  }

  auto response = decode_response(bytes);
  if (response.ok()) {
    std::string json = response_json(*response);
    auto reread = decode_response(json);
    if (!reread.ok() || response_json(*reread) != json) std::abort();
  }
  MemoryByteSource responses(bytes);
  (void)read_response_frame(responses);
  return 0;
}
