// The encoder graph builders' choice of convolution kernels, on a small cache-aware model.

#include <gtest/gtest.h>

#include "engine/blocks/packed_matmul.h"
#include "engine/include/transcribe_cpp.h"
#include "engine/models/parakeet/cache_stream.h"
#include "engine/models/parakeet/encoder.h"
#include "engine/models/parakeet/model.h"
#include "engine/models/parakeet/parakeet_test_model.h"
#include "support/temp_dir.h"

namespace transcribe::parakeet {
namespace {

int count_ops(const ggml_cgraph* graph, ggml_op op) {
  int n = 0;
  for (int i = 0; i < ggml_graph_n_nodes(const_cast<ggml_cgraph*>(graph)); ++i) {
    n += ggml_graph_node(const_cast<ggml_cgraph*>(graph), i)->op == op ? 1 : 0;
  }
  return n;
}

// Metal keeps the subsampling's two depthwise convolutions off the direct kernel, in the offline
// graph and in a stream chunk alike; the conformer blocks keep theirs on it.
TEST(ParakeetEncoder, SubsamplingKernelsFollowTheDevice) {
  velto::testing_support::TempDir dir;
  velto::engine_testing::GgufBuilder b;
  velto::engine_testing::fill_cache_aware_parakeet_model(b);
  const auto path = dir.path() / "cache_aware.gguf";
  ASSERT_TRUE(b.write(path));
  transcribe_model* raw = nullptr;
  ASSERT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &raw), TRANSCRIBE_OK);
  const transcribe_model_ptr model(raw);
  const auto* m = static_cast<const ParakeetModel*>(model.get());
  const ParakeetHParams& hp = m->hparams;
  ASSERT_FALSE(conv_flags(hp, "Metal").subsampling_depthwise_direct);
  ASSERT_TRUE(conv_flags(hp, nullptr).subsampling_depthwise_direct);

  const ggml_context_ptr ctx(ggml_init({size_t{64} << 20, nullptr, true}));
  StreamCacheIO io;
  for (int32_t il = 0; il < hp.n_layers; ++il) {
    io.last_channel.push_back(ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, hp.d_model, hp.att_context_left));
    io.last_time.push_back(ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, hp.conv_context_left, hp.d_model));
  }
  struct Graphs {
    int offline, stream;
  };
  auto depthwise_direct = [&](const char* device) {
    const EncoderGraph offline =
        build_encoder_graph(ctx.get(), m->weights, hp, {.n_mel_frames = 64, .device_name = device});
    const EncoderGraph stream =
        build_stream_encoder_graph(ctx.get(), m->weights, hp, &io, {.n_mel = 40, .drop_extra = 2, .device_name = device});
    EXPECT_TRUE(offline.ok() && stream.ok()) << device;
    return Graphs{count_ops(offline.graph, GGML_OP_CONV_2D_DW), count_ops(stream.graph, GGML_OP_CONV_2D_DW)};
  };
  const Graphs cpu = depthwise_direct("CPU");
  const Graphs metal = depthwise_direct("Metal");
  // The layers' own depthwise convolutions: one node each, which offline on this CPU is the
  // fused one of engine/blocks (convolution, norm and SiLU together) where it runs.
  const int layers_offline = packed_matmul_supported() ? 0 : hp.n_layers;
  // The subsampling's two: ggml's direct kernel, or on this CPU the fused planar one.
  const int subsampling_cpu = packed_matmul_supported() ? 0 : 2;
  EXPECT_EQ(cpu.offline, subsampling_cpu + layers_offline);
  EXPECT_EQ(cpu.stream, subsampling_cpu + hp.n_layers);
  EXPECT_EQ(metal.offline, layers_offline);
  EXPECT_EQ(metal.stream, hp.n_layers);
}

}  // namespace
}  // namespace transcribe::parakeet
