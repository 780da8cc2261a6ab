#pragma once
// What the pipeline tests share around the generated test models: a model that must load, and
// a failure of an exact kind and text.

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "onnx_pipelines/session/pipeline_error.h"

namespace orvane::onnx::test_kit {

// The loaded model; a failed load fails the test with the error's text.
template <typename Model>
Model loaded(PipelineResult<Model> result) {
  EXPECT_TRUE(result.ok()) << result.error().to_string();
  return std::move(result.value());
}

// Holds when the result is an error of this kind with exactly this text.
template <typename T>
::testing::AssertionResult failed_with(const PipelineResult<T>& result, PipelineError::Kind kind,
                                       const std::string& text) {
  if (result.ok()) return ::testing::AssertionFailure() << "succeeded where \"" << text << "\" was expected";
  if (result.error().to_string() != text) {
    return ::testing::AssertionFailure() << "failed with \"" << result.error().to_string() << "\" where \"" << text
                                         << "\" was expected";
  }
  if (result.error().kind() != kind) {
    return ::testing::AssertionFailure() << "failed with kind " << static_cast<int>(result.error().kind())
                                         << " where kind " << static_cast<int>(kind) << " was expected";
  }
  return ::testing::AssertionSuccess();
}

}  // namespace orvane::onnx::test_kit
