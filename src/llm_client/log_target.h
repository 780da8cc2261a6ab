#pragma once
// The language-model client's log target.
// One definition for all of the module's sources, included by them only.

namespace velto::llm_client {

constexpr const char* kTarget = "nodra_app_lib::llm_client";

}  // namespace velto::llm_client
